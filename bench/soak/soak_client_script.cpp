/*
 * Builds the frames a client sends, draws its request sizes and its lifetime from the caller's
 * random generator, and turns a close by the server into tally counts. Nothing here keeps state:
 * the caller brings the generator, the StreamCheck, the EndFacts and the ClientTally.
 * JudgeServerClose works by elimination, so the order of its tests matters: a close that none of
 * them explains is recorded with its id and a CloseNote line, for the host process to sort out.
 */
#include "soak_client_script.h"

#include "soak_wire.h"

namespace soak {

std::string HelloFrame(uint32_t id, uint32_t from) { return MakeFrame(Frame{kHello, id, 0, from, kMinData}); }
std::string ByeFrame(uint32_t id) { return MakeFrame(Frame{kBye, id, 0, 0, kMinData}); }
std::string BurstFrame(uint32_t id) { return MakeFrame(Frame{kBurst, id, 0, 0, kMinData}); }

std::string EchoRequest(Kind kind, uint32_t id, uint32_t seq, std::mt19937& rng) {
    int data;
    switch (kind) {
    case Kind::Pipeline:
        data = 8192;
        break;
    case Kind::Drip:
        data = kMinData + static_cast<int>(rng() % 48);
        break;
    default:
        // About one request in a hundred has the largest data size; the others have kMinData to
        // kMinData + 599 bytes.
        data = rng() % 100 == 0 ? kMaxData : kMinData + static_cast<int>(rng() % 600);
    }
    uint16_t proto = rng() % 10 == 0 ? kRelay : kEcho;
    return MakeFrame(Frame{proto, id, seq, 0, data});
}

Clock::duration LifeOf(Kind kind, std::mt19937& rng) {
    // low is included and high is not: ms(0, 50) gives 0 to 49 ms. high must be greater than low,
    // since equal bounds would divide by zero.
    auto ms = [&](int low, int high) { return std::chrono::milliseconds(low + static_cast<int>(rng() % (high - low))); };
    switch (kind) {
    case Kind::Drip:
        return ms(2000, 6000);
    case Kind::Pipeline:
        return ms(4000, 10000);
    case Kind::Stall:  // within the server's idle time-out (3 s at the least)
        return ms(1000, 2500);
    case Kind::StopRead:
        return ms(3000, 8000);
    case Kind::Reset:
        return ms(0, 50);
    case Kind::Garbage:
        return ms(500, 2000);
    default:
        return ms(300, 4000);
    }
}

size_t WindowOf(Kind kind) {
    switch (kind) {
    case Kind::Drip:
        return 1;
    case Kind::Pipeline:
        return 1 << 20;  // bounded by kPipelineBytes instead
    default:
        return 4;
    }
}

// NoteId in the host process finds the id by the word "connection " in front of it, so a change of
// wording here needs one there. A time of -1 is left out of the text.
std::string CloseNote(const char* what, Kind kind, uint32_t id, const EndFacts& facts) {
    return std::string(what) + ": connection " + std::to_string(id) + " (" + KindName(kind) + "), " +
           (facts.reset ? "reset" : "orderly close") +
           (facts.quietMs >= 0 ? ", no byte taken for " + std::to_string(facts.quietMs) + " ms" : "") +
           (facts.behindMs >= 0 ? ", receive queue last empty " + std::to_string(facts.behindMs) + " ms before" : "");
}

void JudgeServerClose(Kind kind, uint32_t id, StreamCheck& check, const EndFacts& facts, ClientTally& tally) {
    if (facts.readerGaveUp)
        return;
    if (kind == Kind::Oversize && facts.oversizeSent) {
        tally.Add(kOversizeClosed);
        return;
    }
    if (kind == Kind::StopRead) {
        tally.Add(kStopReaderCut);
        return;
    }
    if (kind == Kind::TlsGarbage || kind == Kind::TlsCutHello) {
        tally.Add(kTlsHostileClosed);
        return;
    }
    if (kind == Kind::TlsKeyUpdate) {
        tally.Add(kTlsFloodClosed);
        return;
    }
    if (!check.Welcomed()) {
        if (kind == Kind::TlsSilent && facts.stillSilent)
            tally.Add(kTlsSilentCut);
        if (kind != Kind::Garbage)
            tally.Add(kRefused);
        return;
    }
    if (check.Noticed() || !ChecksStream(kind))
        return;
    // An unknown behindMs is -1 and so never reaches kClientLagMs: only a measured lag excuses a
    // reset.
    if (facts.reset && facts.behindMs >= kClientLagMs) {
        tally.Add(kLagged);
        return;
    }
    if (facts.goodbyeSent) {
        tally.Add(kByeReplyLost);
        tally.goodbyeLost.push_back(id);
        tally.notes.push_back(CloseNote("goodbye reply lost", kind, id, facts));
        return;
    }
    if ((kind == Kind::HalfClose || kind == Kind::TlsFin) && facts.halfClosed) {
        if (check.Outstanding() == 0)
            tally.Add(kind == Kind::HalfClose ? kHalfCloseChecked : kTlsFinChecked);
        else
            check.LoseOutstanding(tally);  // data lost at an orderly close
        return;
    }
    tally.Add(kUnnoticed);  // the host process knows whether it kicked or dropped this one
    tally.unnoticed.push_back(id);
    tally.notes.push_back(CloseNote("closed without a notice", kind, id, facts));
}

}  // namespace soak
