#include "SendCommand.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "Arguments.h"
#include "ExitCode.h"
#include "FrameClient.h"
#include "FramePrinter.h"
#include "Values.h"
#include "k7Base/k7Net.h"
#include "k7Network/k7Network.h"

namespace k7frame {

namespace {

const char* const kHelp =
    "usage: k7frame send HOST PORT --protocol N (--hex BYTES | --text TEXT | --file PATH)...\n"
    "                    [--scramble KEY] [--expect N] [--timeout S] [--chunk N [--gap S]] [--no-dump]\n"
    "\n"
    "Connects to HOST:PORT (IPv4) with the library's packet client socket, sends one frame for each\n"
    "--hex, --text or --file (in that order) and prints the frames that come back: size word,\n"
    "scramble flag, protocol and a hex/ASCII dump of the data.\n"
    "\n"
    "  --protocol N    protocol identifier (0-65535) of the frames given after it; a frame before\n"
    "                  any --protocol takes the first one\n"
    "  --hex BYTES     data as hex pairs (\"01 02 ff\", \"0102ff\", \"01:02:ff\")\n"
    "  --text TEXT     data as the bytes of TEXT\n"
    "  --file PATH     data read from PATH (\"-\": standard input); at most 8908 bytes a frame\n"
    "  --scramble KEY  scramble every frame with KEY (32-bit) before sending it, and show the\n"
    "                  scrambled frames that come back descrambled with it\n"
    "  --expect N      frames to wait for (default: as many as were sent; 0: do not wait)\n"
    "  --timeout S     seconds to wait for them (default 5)\n"
    "  --chunk N       write the frames as one byte stream in pieces of N bytes, pausing --gap\n"
    "                  seconds (default 0.02) between pieces: splits frames across TCP segments,\n"
    "                  or (N larger than all frames) sends them all in one write\n"
    "  --no-dump       frame lines only, no data dump\n"
    "\n";

}  // namespace

int SendCommand::Parse(int argc, char** argv, int first) {
    Arguments args("send", kHelp, argc, argv, first);
    std::vector<std::string> positional;
    while (std::optional<std::string> next = args.NextOwn(&m_Key, &m_bDump)) {
        const std::string& option = *next;
        if (option == "--protocol") {
            uint16_t protocol = 0;
            if (!args.Number(option, 0xFFFF, &protocol))
                return kExitUsage;
            m_Protocols.push_back(protocol);
        } else if (option == "--hex" || option == "--text" || option == "--file") {
            std::string text;
            if (!args.Value(option, &text))
                return kExitUsage;
            Frame frame{static_cast<int>(m_Protocols.size()) - 1, text};
            if (option == "--hex" && !ParseHexBytes(text, &frame.data))
                return args.Fail("--hex takes pairs of hex digits, not \"" + text + "\"");
            if (option == "--file" && !ReadWholeFile(text, &frame.data))
                return args.Fail("cannot read " + text);
            if (frame.data.size() > static_cast<size_t>(k7NetworkPacket::kMaxDataSize))
                return args.Fail(option + " gives " + std::to_string(frame.data.size()) +
                                 " bytes; a frame holds at most 8908");
            m_Frames.push_back(std::move(frame));
        } else if (option == "--expect") {
            if (!args.Number(option, 1000000, &m_nExpect))
                return kExitUsage;
        } else if (option == "--chunk") {
            if (!args.Number(option, 1u << 30, &m_nChunk))
                return kExitUsage;
        } else if (option == "--timeout" || option == "--gap") {
            if (!args.Seconds(option, option == "--timeout" ? &m_dTimeout : &m_dGap))
                return kExitUsage;
        } else if (option.size() > 1 && option[0] == '-') {
            return args.Fail("unknown option " + option);
        } else {
            positional.push_back(option);
        }
    }
    if (args.Failed())
        return kExitUsage;
    if (positional.size() != 2)
        return args.Fail("takes HOST and PORT");
    m_Host = positional[0];
    uint64_t port = 0;
    if (!ParseUnsigned(positional[1], 0xFFFF, &port) || port == 0)
        return args.Fail("PORT must be 1-65535, not \"" + positional[1] + "\"");
    m_nPort = static_cast<uint16_t>(port);
    if (m_Protocols.empty())
        return args.Fail("--protocol is required");
    if (m_Frames.empty())
        return args.Fail("nothing to send: give --hex, --text or --file");
    if (m_nExpect < 0)
        m_nExpect = static_cast<int>(m_Frames.size());
    return kExitOk;
}

int SendCommand::Execute() {
    uint32_t address = 0;
    if (!ResolveIPv4(m_Host, &address)) {
        std::fprintf(stderr, "k7frame send: cannot resolve %s to an IPv4 address\n", m_Host.c_str());
        return kExitConnection;
    }
    k7NetworkRegisterMetas();
    FramePrinter printer(stdout, m_Key, m_bDump);
    std::vector<std::string> frames;
    uint64_t offset = 0;
    for (const Frame& frame : m_Frames) {
        k7NetworkPacket packet(m_Protocols[frame.protocolOption < 0 ? 0 : frame.protocolOption]);
        packet.WriteData(frame.data.data(), static_cast<uint16_t>(frame.data.size()));
        if (m_Key)
            packet.Encript(*m_Key);
        frames.emplace_back(packet.GetPacketBuffer(), static_cast<size_t>(packet.GetPacketSize()));
        printer.Print("sent frame " + std::to_string(frames.size()), offset, frames.back().data(),
                      packet.GetPacketSize());
        offset += frames.back().size();
    }

    FrameClient client(printer);
    if (!client.OnCreate(address, m_nPort)) {
        int code = k7Net::GetLastError();
        std::fprintf(stderr, "k7frame send: cannot connect to %s:%u: %s (error %d)\n", m_Host.c_str(), m_nPort,
                     k7NetworkErrorText(code), code);
        return kExitConnection;
    }
    bool written = WriteFrames(client, frames);
    std::fflush(stdout);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(m_dTimeout);
    while (client.Frames() < m_nExpect && client.IsConnected() && std::chrono::steady_clock::now() < deadline) {
        client.SelectEvent();
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a polled client's frame loop
    }
    std::fflush(stdout);
    if (!written) {
        std::fprintf(stderr, "k7frame send: writing to %s:%u failed\n", m_Host.c_str(), m_nPort);
        return kExitConnection;
    }
    if (client.Frames() >= m_nExpect)
        return kExitOk;
    if (!client.FramingProblem().empty()) {
        std::fprintf(stderr, "k7frame send: %s; connection closed\n", client.FramingProblem().c_str());
        return kExitFraming;
    }
    if (!client.IsConnected()) {
        std::fprintf(stderr, "k7frame send: %s:%u closed the connection after %d of %d frames\n", m_Host.c_str(),
                     m_nPort, client.Frames(), m_nExpect);
        return kExitConnection;
    }
    std::fprintf(stderr, "k7frame send: timeout: %d of %d frames came back within %g s\n", client.Frames(), m_nExpect,
                 m_dTimeout);
    return kExitTimeout;
}

bool SendCommand::WriteFrames(FrameClient& client, const std::vector<std::string>& frames) {
    if (m_nChunk == 0) {
        for (const std::string& frame : frames) {
            int length = static_cast<int>(frame.size());
            if (client.SendPacketMessage(frame.data(), length) != length)
                return false;
        }
        return true;
    }
    std::string stream;
    for (const std::string& frame : frames)
        stream += frame;
    for (size_t position = 0; position < stream.size(); position += m_nChunk) {
        if (position > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(m_dGap));  // a separate segment
        int length = static_cast<int>(std::min(m_nChunk, stream.size() - position));
        if (client.SendPacketMessage(stream.data() + position, length) != length)
            return false;
    }
    return true;
}

}  // namespace k7frame
