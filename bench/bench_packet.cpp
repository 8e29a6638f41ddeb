// Micro-benchmarks of the framed packet: building (WriteData), scrambling (Encript + Decript)
// and parsing a received frame (CopyToBuffer + ReadData), at a few data-field sizes.
#include <benchmark/benchmark.h>
#include <k7Network/k7Network.h>

#include <vector>

namespace {

constexpr uint32_t kKey = 0x5EED1234u;

std::vector<char> Body(int64_t size) {
    std::vector<char> body(static_cast<size_t>(size));
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + 7);
    return body;
}

void SizeArguments(benchmark::internal::Benchmark* b) {
    for (int size : {16, 60, 512, 8908}) b->Arg(size);
}

// Reusing one packet: Clear, protocol, body.
void BM_PacketBuild(benchmark::State& state) {
    auto body = Body(state.range(0));
    k7NetworkPacket packet;
    for (auto _ : state) {
        packet.Clear();
        packet.SetProtocol(7);
        packet.WriteData(body.data(), static_cast<uint16_t>(body.size()));
        benchmark::DoNotOptimize(packet.GetPacketBuffer());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PacketBuild)->Apply(SizeArguments);

// A packet built on the stack each time, as a session's reply usually is.
void BM_PacketBuildOnStack(benchmark::State& state) {
    auto body = Body(state.range(0));
    for (auto _ : state) {
        k7NetworkPacket packet(7);
        packet.WriteData(body.data(), static_cast<uint16_t>(body.size()));
        benchmark::DoNotOptimize(packet.GetPacketBuffer());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PacketBuildOnStack)->Apply(SizeArguments);

// One scramble and its undoing per iteration.
void BM_PacketScrambleRoundTrip(benchmark::State& state) {
    auto body = Body(state.range(0));
    k7NetworkPacket packet(7);
    packet.WriteData(body.data(), static_cast<uint16_t>(body.size()));
    for (auto _ : state) {
        packet.Encript(kKey);
        benchmark::DoNotOptimize(packet.Decript(kKey));
    }
    if (packet.GetProtocolID() != 7) state.SkipWithError("scramble round trip changed the packet");
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_PacketScrambleRoundTrip)->Apply(SizeArguments);

// A received frame loaded into a packet and its body read back.
void BM_PacketParse(benchmark::State& state) {
    auto body = Body(state.range(0));
    k7NetworkPacket source(7);
    source.WriteData(body.data(), static_cast<uint16_t>(body.size()));
    std::vector<char> wire(source.GetPacketBuffer(), source.GetPacketBuffer() + source.GetPacketSize());
    std::vector<char> out(body.size());
    k7NetworkPacket packet;
    for (auto _ : state) {
        packet.CopyToBuffer(wire.data(), static_cast<int>(wire.size()), 0);
        packet.ReadData(out.data(), static_cast<int>(out.size()));
        benchmark::DoNotOptimize(out.data());
    }
    if (out != body) state.SkipWithError("parsed body differs from the one sent");
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PacketParse)->Apply(SizeArguments);

}  // namespace

BENCHMARK_MAIN();
