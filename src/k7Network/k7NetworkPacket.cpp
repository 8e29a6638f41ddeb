/*
 * Builds and takes apart one network frame in a fixed buffer: a size word at offset 0, the
 * protocol at offset 2, and the data from kHeaderSize on. Writing and reading move separate
 * positions, and each write brings the size word up to date. m_nDirty bounds the bytes that may be
 * non-zero, so clearing and copying touch only those. A frame is filled first and scrambled last;
 * a received one is loaded, unscrambled and then read.
 */
#include "k7Network/k7NetworkPacket.h"

#include <cstring>

#include "k7Base/k7BitRotate.h"

k7NetworkPacket::k7NetworkPacket() { Clear(); }

k7NetworkPacket::k7NetworkPacket(uint16_t protocol) {
    Clear();
    SetProtocol(protocol);
}

// The new buffer holds nothing defined yet, so its whole tail is zeroed. The positions are carried
// over as offsets, since copied pointers would lead into the other packet's buffer.
k7NetworkPacket::k7NetworkPacket(const k7NetworkPacket& other) : k7ElementBase(other) {
    std::memcpy(m_PacketBuffer, other.m_PacketBuffer, other.m_nDirty);
    std::memset(m_PacketBuffer + other.m_nDirty, 0, kBufferSize - other.m_nDirty);
    m_nDirty = other.m_nDirty;
    m_nReceivedSize = other.m_nReceivedSize;
    PointIntoOwnBuffer(static_cast<int>(other.m_pReadPos - other.m_PacketBuffer),
                       static_cast<int>(other.m_pWritePos - other.m_PacketBuffer));
}

k7NetworkPacket& k7NetworkPacket::operator=(const k7NetworkPacket& other) {
    if (this != &other) {
        k7ElementBase::operator=(other);
        std::memcpy(m_PacketBuffer, other.m_PacketBuffer, other.m_nDirty);
        // Only bytes this packet had used beyond the other's need zeroing: with 100 used here and
        // 40 there, bytes 40 to 99 are cleared.
        if (m_nDirty > other.m_nDirty)
            std::memset(m_PacketBuffer + other.m_nDirty, 0, m_nDirty - other.m_nDirty);
        m_nDirty = other.m_nDirty;
        m_nReceivedSize = other.m_nReceivedSize;
        PointIntoOwnBuffer(static_cast<int>(other.m_pReadPos - other.m_PacketBuffer),
                           static_cast<int>(other.m_pWritePos - other.m_PacketBuffer));
    }
    return *this;
}

k7NetworkPacket::~k7NetworkPacket() = default;

void k7NetworkPacket::PointIntoOwnBuffer(int readOffset, int writeOffset) {
    m_pSize = reinterpret_cast<uint16_t*>(m_PacketBuffer);
    m_pProtocol = reinterpret_cast<uint16_t*>(m_PacketBuffer + 2);
    m_pFieldBuffer = m_PacketBuffer + kHeaderSize;
    m_pReadPos = m_PacketBuffer + readOffset;
    m_pWritePos = m_PacketBuffer + writeOffset;
    m_pEnd = m_PacketBuffer + kBufferSize;
}

// Clears only the first m_nDirty bytes, so code that writes to the buffer has to report it through
// MarkWritten, or old bytes would survive into the next frame.
void k7NetworkPacket::Clear() {
    std::memset(m_PacketBuffer, 0, m_nDirty);
    m_nDirty = 0;
    PointIntoOwnBuffer(kHeaderSize, kHeaderSize);
    m_nReceivedSize = 0;
}

// Header words are read and written byte-wise in little-endian order, whatever the host's order.
uint16_t k7NetworkPacket::SizeWord() const {
    // The bytes are read as unsigned: a plain char of 0x80 or more could be negative and would
    // spoil the combined word.
    auto* p = reinterpret_cast<const uint8_t*>(m_PacketBuffer);
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void k7NetworkPacket::SetSizeWord(uint16_t value) {
    MarkWritten(2);
    m_PacketBuffer[0] = static_cast<char>(value & 0xFF);
    m_PacketBuffer[1] = static_cast<char>(value >> 8);
}

// Works on raw received bytes before a packet exists; two must be readable. The bytes 2C 01
// combine to 300, then the mask removes the flag and the header is added.
int k7NetworkPacket::FrameSizeOf(const void* sizeWord) {
    auto* p = static_cast<const uint8_t*>(sizeWord);
    return ((p[0] | (p[1] << 8)) & kSizeMask) + kHeaderSize;
}

void k7NetworkPacket::SetProtocol(uint16_t protocol) {
    MarkWritten(kHeaderSize);
    m_PacketBuffer[2] = static_cast<char>(protocol & 0xFF);
    m_PacketBuffer[3] = static_cast<char>(protocol >> 8);
}

uint16_t k7NetworkPacket::GetProtocolID() const {
    auto* p = reinterpret_cast<const uint8_t*>(m_PacketBuffer);
    return static_cast<uint16_t>(p[2] | (p[3] << 8));
}

uint16_t k7NetworkPacket::GetDataFieldSize() const { return SizeWord() & kSizeMask; }

int k7NetworkPacket::GetPacketSize() const { return (SizeWord() & kSizeMask) + kHeaderSize; }

// The size word counts every byte loaded or written (after CopyToBuffer, the loaded frame's header
// too): a write that would make it announce more than the data field holds is refused whole.
void k7NetworkPacket::WriteData(const void* source, uint16_t length) {
    if (length == 0 || length > m_pEnd - m_pWritePos || m_nReceivedSize + length > kMaxDataSize)
        return;
    std::memcpy(m_pWritePos, source, length);
    m_pWritePos += length;
    MarkWritten(static_cast<int>(m_pWritePos - m_PacketBuffer));
    m_nReceivedSize += length;
    SetSizeWord(static_cast<uint16_t>(m_nReceivedSize));
}

// A refused read leaves the destination and the position unchanged and reports nothing. The limit
// is the end of the buffer, not the size announced in the header.
void k7NetworkPacket::ReadData(void* destination, int length) {
    if (length <= 0 || length > m_pEnd - m_pReadPos)
        return;
    std::memcpy(destination, m_pReadPos, length);
    m_pReadPos += length;
}

void k7NetworkPacket::CopyToBuffer(const char* source, int length, int offset) {
    if (length > kBufferSize || length < 0)
        return;
    // Clear runs before the copy, so source must not lie in this packet's own buffer. It also puts
    // both positions at the start of the data, ready for ReadData.
    Clear();
    std::memcpy(m_PacketBuffer, source + offset, length);
    MarkWritten(length);
    m_nReceivedSize = length;
}

// Scrambles the protocol and the data but leaves the size word readable, so a receiver can still
// find the frame's length. A size of 10 gives 12 bytes, offsets 2 to 13. The flag keeps a second
// call from scrambling again.
void k7NetworkPacket::Encript(uint32_t key) {
    uint16_t size = SizeWord();
    if (size & kScrambledFlag)
        return;
    // A size word over the field's capacity can only come from a faulty peer's bytes: scramble
    // only what lies inside the buffer.
    int length = size + 2;
    if (length > kBufferSize - 2)
        length = kBufferSize - 2;
    MarkWritten(2 + length);
    BitRotateEncript(m_PacketBuffer + 2, length, key);
    SetSizeWord(static_cast<uint16_t>(size | kScrambledFlag));
}

int k7NetworkPacket::Decript(uint32_t key) {
    uint16_t size = SizeWord();
    if (!(size & kScrambledFlag))
        return 0;
    uint16_t n = size & kSizeMask;
    // An oversized length is refused before any byte changes, whereas Encript shortens it.
    if (n > kMaxDataSize)
        return 0;
    MarkWritten(2 + n + 2);
    BitRotateDecript(m_PacketBuffer + 2, n + 2, key);
    // Storing the masked size drops the flag, so a second call returns 0 and leaves the plain data
    // alone.
    SetSizeWord(n);
    return 1;
}
