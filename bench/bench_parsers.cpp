// Micro-benchmarks of the receive parsers: the bytes of one read (as many frames of a size as
// 8912 bytes hold) cut into frames and handed to the host's handler, no socket involved.
// Packet client socket: ReceiveProcess, a packet on the stack per frame. Server session:
// Dispatch with a host parser that cuts one frame per call, as the demo echo server's does.
// Items are frames.
#include <benchmark/benchmark.h>
#include <k7Network/k7Network.h>

#include <cstring>
#include <vector>

namespace {

// One read's worth of back-to-back frames of frameSize bytes (header included).
std::vector<char> FramesOfOneRead(int frameSize) {
    int count = k7NetworkClientSocket::kReadSize / frameSize;
    std::vector<char> bytes;
    for (int i = 0; i < count; ++i) {
        k7NetworkPacket packet(static_cast<uint16_t>(i));
        std::vector<char> body(static_cast<size_t>(frameSize - 4), static_cast<char>(i));
        packet.WriteData(body.data(), static_cast<uint16_t>(body.size()));
        bytes.insert(bytes.end(), packet.GetPacketBuffer(), packet.GetPacketBuffer() + packet.GetPacketSize());
    }
    return bytes;
}

class CountingClientSocket : public k7NetworkClientSocket {
public:
    void PacketParsing(k7NetworkPacket* packet) override {
        ++frames;
        bodyBytes += packet->GetDataFieldSize();
    }
    // Feeds bytes as if one read had brought them in.
    void Feed(const std::vector<char>& bytes) {
        std::memcpy(GetRecvBuffer(), bytes.data(), bytes.size());
        ReceiveProcess(static_cast<int>(bytes.size()));
    }
    int64_t frames = 0;
    int64_t bodyBytes = 0;
};

void BM_ClientSocketReceiveProcess(benchmark::State& state) {
    auto bytes = FramesOfOneRead(static_cast<int>(state.range(0)));
    auto socket = std::make_unique<CountingClientSocket>();
    for (auto _ : state) socket->Feed(bytes);
    int64_t perRead = static_cast<int64_t>(bytes.size()) / state.range(0);
    if (socket->frames != perRead * static_cast<int64_t>(state.iterations()))
        state.SkipWithError("not every frame reached PacketParsing");
    state.SetItemsProcessed(socket->frames);
    state.SetBytesProcessed(static_cast<int64_t>(bytes.size()) * static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ClientSocketReceiveProcess)->Arg(12)->Arg(64)->Arg(512)->Arg(8912);

class CountingSession : public k7NetworkSession {
public:
    int PacketParsing(char* data, int count) override {
        int frame = k7NetworkPacket::FrameSizeOf(data);
        if (frame > count) return 0;
        ++frames;
        return frame;
    }
    void Feed(const std::vector<char>& bytes) {
        std::memcpy(m_RecvBuf + m_nRecvSize, bytes.data(), bytes.size());
        Dispatch(static_cast<uint32_t>(bytes.size()));
    }
    int64_t frames = 0;
};

void BM_SessionDispatch(benchmark::State& state) {
    auto bytes = FramesOfOneRead(static_cast<int>(state.range(0)));
    auto session = std::make_unique<CountingSession>();
    for (auto _ : state) session->Feed(bytes);
    int64_t perRead = static_cast<int64_t>(bytes.size()) / state.range(0);
    if (session->frames != perRead * static_cast<int64_t>(state.iterations()) || session->m_nRecvSize != 0)
        state.SkipWithError("not every frame reached PacketParsing");
    state.SetItemsProcessed(session->frames);
    state.SetBytesProcessed(static_cast<int64_t>(bytes.size()) * static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SessionDispatch)->Arg(12)->Arg(64)->Arg(512)->Arg(8912);

}  // namespace

BENCHMARK_MAIN();
