// The framed packet: wire bytes, bounds of the data field and buffer, scrambling, copies.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "k7Network/k7NetworkPacket.h"

namespace {

// Copies out the frame as announced, header and data, so that it can be compared after the packet
// has changed.
std::vector<unsigned char> Wire(const k7NetworkPacket& p) {
    auto* b = reinterpret_cast<const unsigned char*>(p.GetPacketBuffer());
    return std::vector<unsigned char>(b, b + p.GetPacketSize());
}

TEST(Packet, NewPacketIsAnEmptyFrame) {
    k7NetworkPacket p;
    EXPECT_EQ(p.GetPacketSize(), 4);
    // Nothing received yet, though the packet size is 4: the header counts in the one and not in
    // the other.
    EXPECT_EQ(p.GetReceivedSize(), 0);
    EXPECT_EQ(p.GetDataFieldSize(), 0);
    EXPECT_EQ(p.GetProtocolID(), 0);
    EXPECT_EQ(Wire(p), (std::vector<unsigned char>{0, 0, 0, 0}));
    EXPECT_EQ(p.GetFieldBuffer(), p.GetPacketBuffer() + 4);
}

TEST(Packet, FrameBytesAreLittleEndian) {
    k7NetworkPacket p(7);
    int32_t one = 1;
    p.WriteData(&one, sizeof(one));
    // The size word comes first and counts the data only, then the protocol, then the data.
    EXPECT_EQ(Wire(p), (std::vector<unsigned char>{4, 0, 7, 0, 1, 0, 0, 0}));
    // After writes alone this counts data bytes without the header; after CopyToBuffer it includes
    // the header, as later tests rely on.
    EXPECT_EQ(p.GetReceivedSize(), 4);

    k7NetworkPacket q;
    q.SetProtocol(0x1234);
    std::vector<char> body(300, 'x');
    q.WriteData(body.data(), static_cast<uint16_t>(body.size()));
    auto w = Wire(q);
    EXPECT_EQ(w[0], 0x2C);  // 300 = 0x012C
    EXPECT_EQ(w[1], 0x01);
    EXPECT_EQ(w[2], 0x34);
    EXPECT_EQ(w[3], 0x12);
    EXPECT_EQ(q.GetProtocolID(), 0x1234);
}

TEST(Packet, DataFieldHoldsExactly8908Bytes) {
    k7NetworkPacket p(1);
    std::vector<char> chunk(1000, 'a');
    for (int i = 0; i < 8; ++i)
        p.WriteData(chunk.data(), 1000);
    p.WriteData(chunk.data(), 908);  // exactly what is left
    EXPECT_EQ(p.GetDataFieldSize(), 8908);
    EXPECT_EQ(p.GetPacketSize(), 8912);
    char one = 'z';
    p.WriteData(&one, 1);  // refused whole
    EXPECT_EQ(p.GetDataFieldSize(), 8908);
    EXPECT_EQ(p.GetReceivedSize(), 8908);

    k7NetworkPacket big(1);
    std::vector<char> tooMuch(8909, 'b');
    // One byte over the limit of 8908: the write is not cut to fit, so the field stays empty.
    big.WriteData(tooMuch.data(), static_cast<uint16_t>(tooMuch.size()));
    EXPECT_EQ(big.GetDataFieldSize(), 0);
}

// After CopyToBuffer the size word counts the copied bytes too (header included): a write that
// would make it announce more than the data field holds is refused whole, so a sender never
// ships bytes from beyond the buffer.
TEST(Packet, WriteAfterALoadedFrameNeverAnnouncesMoreThanTheBuffer) {
    struct Case {
        uint16_t copiedData;
        uint16_t written;
        bool accepted;
    };
    // Loading leaves a received size of copiedData + 4, and a write adds to it up to 8908. So 10 +
    // 4 + 8894 = 8908 is taken and one byte more is refused; with 8000 loaded, 8004 + 1000 = 9004
    // is too much.
    const std::vector<Case> cases = {{8000, 1000, false}, {10, 8894, true}, {10, 8895, false}, {0, 8904, true},
                                     {0, 8905, false},    {8908, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("copied " + std::to_string(c.copiedData) + ", written " + std::to_string(c.written));
        k7NetworkPacket source(5);
        std::vector<char> copied(c.copiedData, 'c');
        source.WriteData(copied.data(), c.copiedData);
        k7NetworkPacket p;
        p.CopyToBuffer(source.GetPacketBuffer(), source.GetPacketSize(), 0);
        const int loaded = p.GetReceivedSize();
        std::vector<char> body(c.written, 'w');
        p.WriteData(body.data(), c.written);
        EXPECT_LE(p.GetPacketSize(), k7NetworkPacket::kBufferSize);
        if (c.accepted) {
            EXPECT_EQ(p.GetDataFieldSize(), loaded + c.written);
            EXPECT_EQ(p.GetReceivedSize(), loaded + c.written);
            // The write begins at the start of the field, over the loaded data, although the size
            // grows as if it were added behind it.
            EXPECT_EQ(std::string(p.GetFieldBuffer(), c.written), std::string(body.begin(), body.end()));
        } else {
            EXPECT_EQ(p.GetDataFieldSize(), c.copiedData);
            EXPECT_EQ(p.GetReceivedSize(), loaded);
            // A refused write must not touch the field either: its first byte is still the loaded
            // 'c', or zero where no data was loaded.
            EXPECT_EQ(p.GetFieldBuffer()[0], c.copiedData ? 'c' : 0);
        }
    }
}

TEST(Packet, ReadsUpToTheBufferEndNotTheDataField) {
    k7NetworkPacket p(2);
    uint32_t v = 0xA1B2C3D4;
    p.WriteData(&v, 4);
    unsigned char out[8];
    // The filler shows that the four bytes past the field were really copied: they must turn from
    // 0xEE to 0.
    std::memset(out, 0xEE, sizeof(out));
    p.ReadData(out, 8);  // past the field, inside the buffer: the zeros left by Clear
    EXPECT_EQ(std::vector<unsigned char>(out, out + 8),
              (std::vector<unsigned char>{0xD4, 0xC3, 0xB2, 0xA1, 0, 0, 0, 0}));

    k7NetworkPacket q;
    std::vector<char> sink(8908);
    // The data field is empty here, yet the read goes through and moves the cursor to 8900,
    // because the limit is the end of the buffer.
    q.ReadData(sink.data(), 8900);
    char probe[9] = {'q', 'q', 'q', 'q', 'q', 'q', 'q', 'q', 'q'};
    q.ReadData(probe, 9);  // 8900 + 9 > 8908 bytes left: nothing copied, cursor stays
    EXPECT_EQ(probe[0], 'q');
    q.ReadData(probe, 8);  // exactly the rest still works
    EXPECT_EQ(probe[0], 0);
}

TEST(Packet, CopyToBufferLoadsAFrameAndRefusesOversize) {
    k7NetworkPacket sender(9);
    const char text[] = "frame";
    sender.WriteData(text, sizeof(text));
    // The frame lies three bytes into other data, so a load that ignored the offset would find the
    // wrong protocol and size.
    std::vector<char> stream(16, 0x55);
    std::memcpy(stream.data() + 3, sender.GetPacketBuffer(), sender.GetPacketSize());

    k7NetworkPacket r;
    r.CopyToBuffer(stream.data(), sender.GetPacketSize(), 3);
    EXPECT_EQ(r.GetProtocolID(), 9);
    EXPECT_EQ(r.GetDataFieldSize(), sizeof(text));
    // Counts the header too: 4 + 6 bytes, the 6 being "frame" with its terminator.
    EXPECT_EQ(r.GetReceivedSize(), sender.GetPacketSize());
    char back[sizeof(text)];
    r.ReadData(back, sizeof(back));
    EXPECT_STREQ(back, text);

    std::vector<char> huge(8913, 1);
    r.CopyToBuffer(huge.data(), 8913, 0);  // ignored: previous contents stay
    EXPECT_EQ(r.GetProtocolID(), 9);
    std::vector<char> full(8912, 2);
    // The largest load allowed. The received size comes from the length passed in and not from the
    // size word, which is 0x0202 here.
    r.CopyToBuffer(full.data(), 8912, 0);
    EXPECT_EQ(r.GetReceivedSize(), 8912);
    EXPECT_EQ(r.GetProtocolID(), 0x0202);
}

TEST(Packet, ScrambleRoundTripOverRandomPacketsAndKeys) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        k7NetworkPacket p(static_cast<uint16_t>(rng()));
        // Gives 0 to 8908 bytes, from an empty field to a full one.
        std::vector<char> body(rng() % 8909);
        for (auto& c : body)
            c = static_cast<char>(rng());
        // An empty vector may have a null data pointer, so the write is left out.
        if (!body.empty())
            p.WriteData(body.data(), static_cast<uint16_t>(body.size()));
        const auto before = Wire(p);
        const uint32_t key = rng();

        p.Encript(key);
        auto scrambled = Wire(p);
        ASSERT_EQ(scrambled.size(), before.size());
        // The size must still be readable in a scrambled packet, so the mark in the size word may
        // not count as part of it.
        EXPECT_EQ(p.GetDataFieldSize(), body.size());
        // The top bit of the size word marks a scrambled packet; it is free for this because the
        // largest size, 8908, is below 0x8000.
        EXPECT_EQ(scrambled[1] & 0x80, 0x80);
        // Starts behind the size word, which stays readable; the protocol and the data must change
        // in each byte.
        for (size_t i = 2; i < before.size(); ++i)
            ASSERT_NE(scrambled[i], before[i]) << "byte " << i << " unchanged, round " << round;

        // A different key, so that a second pass would show in the bytes.
        p.Encript(key ^ 1);  // already scrambled: nothing changes
        EXPECT_EQ(Wire(p), scrambled);

        EXPECT_EQ(p.Decript(key), 1);
        EXPECT_EQ(Wire(p), before);
        EXPECT_EQ(p.Decript(key), 0);  // plain now
    }
}

TEST(Packet, DecriptRefusesSizeWordOverCapacity) {
    std::vector<char> frame(8912, 0);
    frame[0] = static_cast<char>(0xFF);  // 0xFFFF: flagged, 32767 bytes
    frame[1] = static_cast<char>(0xFF);
    k7NetworkPacket p;
    p.CopyToBuffer(frame.data(), 8912, 0);
    // The mark is set, but 32767 bytes exceed the field, so Decript gives 0 and leaves the bytes
    // after the size word alone.
    EXPECT_EQ(p.Decript(1), 0);
    EXPECT_EQ(static_cast<unsigned char>(p.GetPacketBuffer()[2]), 0);

    k7NetworkPacket q;
    frame[1] = 0x7F;  // plain, oversized: Encript stays inside the buffer
    q.CopyToBuffer(frame.data(), 8912, 0);
    q.Encript(1);
    // The announced size is left as it was and not cut down to the capacity.
    EXPECT_EQ(q.GetDataFieldSize(), 0x7FFF);
}

TEST(Packet, CopiesAreIndependent) {
    auto* source = new k7NetworkPacket(3);
    source->WriteData("abc", 3);
    char first;
    // Moves the read cursor to 1 before the copy is made.
    source->ReadData(&first, 1);
    k7NetworkPacket copy(*source);
    delete source;  // the copy must not point into the source
    copy.WriteData("d", 1);
    char rest[3] = {};
    copy.ReadData(rest, 3);
    // The copy took over both cursors: "d" is added behind "abc", and reading goes on at the
    // second byte.
    EXPECT_EQ(std::string(rest, 3), "bcd");
    EXPECT_EQ(copy.GetDataFieldSize(), 4);

    k7NetworkPacket a(1), b(2);
    a.WriteData("xy", 2);
    // Assignment carries the write position as well, so "z" lands behind "xy" while a keeps its
    // two bytes.
    b = a;
    b.WriteData("z", 1);
    EXPECT_EQ(a.GetDataFieldSize(), 2);
    EXPECT_EQ(b.GetDataFieldSize(), 3);
    EXPECT_EQ(std::string(b.GetFieldBuffer(), 3), "xyz");
}

// A packet used again for a shorter frame shows nothing of what it held before: every byte past
// the new content reads as zero, as a cursor reading past the field would see it.
TEST(Packet, APacketUsedAgainHoldsNothingOfItsLongerPast) {
    const std::string full(k7NetworkPacket::kBufferSize, '\xAB');
    // The length 4 is needed because the header holds zero bytes, where a plain C string would
    // end. The frame is size 3, protocol 7, then "abc".
    const std::string shortFrame = std::string("\x03\x00\x07\x00", 4) + "abc";
    struct Reuse {
        const char* name;
        int contentEnd;  // bytes of the new content; all after it must be zero
        void (*apply)(k7NetworkPacket&, const std::string&);
    };
    // Each row is one way to use a packet again. Clear leaves not even a header, so its content
    // ends at 0; the others end at 4 + 3 = 7.
    const Reuse reuses[] = {
        {"Clear", 0, [](k7NetworkPacket& p, const std::string&) { p.Clear(); }},
        {"CopyToBuffer of a short frame", 7,
         [](k7NetworkPacket& p, const std::string& frame) { p.CopyToBuffer(frame.data(), 7, 0); }},
        {"assignment from a short packet", 7,
         [](k7NetworkPacket& p, const std::string&) {
             k7NetworkPacket small(7);
             small.WriteData("abc", 3);
             p = small;
         }},
        {"Clear, then a short write", 7,
         [](k7NetworkPacket& p, const std::string&) {
             p.Clear();
             p.SetProtocol(7);
             p.WriteData("abc", 3);
         }},
    };
    for (const Reuse& reuse : reuses) {
        k7NetworkPacket p;
        p.CopyToBuffer(full.data(), k7NetworkPacket::kBufferSize, 0);  // every byte used
        p.Encript(0x1234);
        reuse.apply(p, shortFrame);
        // Copied after the reuse, so that leftovers which only a copy would bring along are found
        // too.
        k7NetworkPacket copy(p);
        for (const k7NetworkPacket* packet : {&p, &copy}) {
            const char* buffer = packet->GetPacketBuffer();
            int stale = 0;
            // Counts the leftovers instead of checking each byte, so a failing row gives one
            // message and not thousands.
            for (int i = reuse.contentEnd; i < k7NetworkPacket::kBufferSize; ++i)
                stale += buffer[i] != 0;
            EXPECT_EQ(stale, 0) << reuse.name << (packet == &copy ? " (its copy)" : "");
        }
        // Three different routes must end in the same seven bytes; after Clear alone there is no
        // frame to compare.
        if (reuse.contentEnd == 7) {
            EXPECT_EQ(std::string(p.GetPacketBuffer(), 7), shortFrame) << reuse.name;
        }
    }
}

}  // namespace
