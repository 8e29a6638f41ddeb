// An FTP server for the tests: pyftpdlib (tests/fixtures/ftp_server.py) serving a fresh
// temporary directory on 127.0.0.1, at a port the system chose. Accounts: kUser/kPassword with
// full rights, "anonymous" with read rights. Started by Start, stopped on destruction. The
// fixture's hostile modes (slow data, a listing without end) are asked for with StartWith.
#pragma once
#include <string>
#include <vector>

#include "k7TestSupport.h"

namespace k7test {

class FtpTestServer {
public:
    static constexpr const char* kUser = "k7user";
    static constexpr const char* kPassword = "Secret-Pass-42";

    // backslashStartDir: when given, sessions start there and PWD answers with "\" separators.
    bool Start(const std::string& backslashStartDir = "") {
        if (backslashStartDir.empty())
            return StartWith({});
        return StartWith({"--backslash-pwd", backslashStartDir});
    }
    // fixtureOptions: more options of tests/fixtures/ftp_server.py ("--drip", "2048:0.2").
    bool StartWith(const std::vector<std::string>& fixtureOptions) {
        m_Root = m_Dir.File("root");
        std::string portFile = m_Dir.File("port");
        std::string mkdir = "mkdir -p '" + m_Root + "'";
        if (std::system(mkdir.c_str()) != 0)
            return false;
        std::vector<std::string> argv = {"/usr/bin/python3", SourcePath("tests/fixtures/ftp_server.py"),
                                         "--root", m_Root, "--user", kUser, "--password", kPassword,
                                         "--port-file", portFile};
        argv.insert(argv.end(), fixtureOptions.begin(), fixtureOptions.end());
        if (!m_Process.Start(argv, {}, LogPath()))
            return false;
        WaitUntil([&] { return !m_Process.Running() || !ReadFile(portFile).empty(); }, std::chrono::seconds(30));
        m_nPort = std::atoi(ReadFile(portFile).c_str());
        return m_nPort > 0 && WaitUntil([&] { return PortAccepts(m_nPort); });
    }
    void Stop() { m_Process.Stop(); }

    int Port() const { return m_nPort; }
    const std::string& Root() const { return m_Root; }
    std::string Path(const std::string& relative) const { return m_Root + "/" + relative; }
    std::string LogPath() const { return m_Dir.File("server.log"); }

private:
    TempDir m_Dir;
    ChildProcess m_Process;
    std::string m_Root;
    int m_nPort = 0;
};

}  // namespace k7test
