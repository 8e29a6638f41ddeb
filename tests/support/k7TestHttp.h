// HTTP test servers, started by the tests themselves on 127.0.0.1 and free ports:
//  - FixtureServer: tests/fixtures/http_fixture.py (Python standard library) for stalls, resets,
//    trickles, error statuses, echoes and chunked bodies;
//  - ConnectProxy: tests/fixtures/connect_proxy.py, a CONNECT proxy in front of those servers;
//  - NginxServer: nginx run as the current user with a config written into a temporary
//    directory: static files over HTTP and HTTPS (certificate from a CA made with openssl) and
//    WebDAV PUT. TrustTestCA() makes the layer trust that CA (CURL_CA_BUNDLE).
// Header only; each test program uses what it needs.
#pragma once
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "k7Base/k7MD5.h"
#include "k7TestSupport.h"

namespace k7test {

// The pattern the fixture serves (body_bytes in http_fixture.py).
inline std::string PatternBytes(size_t n) {
    std::string block(65521, '\0');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    std::string out;
    out.reserve(n + block.size());
    while (out.size() < n)
        out += block;
    out.resize(n);
    return out;
}

// The fixture's /text body: letters a..z repeated.
inline std::string TextBytes(size_t n) {
    std::string out(n, 'a');
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>('a' + i % 26);
    return out;
}

// n pseudo-random bytes (xorshift), the same for the same seed.
inline std::string RandomBytes(size_t n, uint64_t seed) {
    std::string out(n, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

inline std::string Md5Hex(const std::string& bytes) {
    UINT128 digest;
    k7MD5::Gen(bytes.data(), bytes.size(), &digest);
    char text[33];
    k7MD5::GetMD5String(text, &digest);
    return text;
}

inline bool RunQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A fixture script of tests/fixtures run by Debian's Python; it writes the port it listens on
// (127.0.0.1, chosen by the system) into the file named by its first argument. The further
// arguments name files in the fixture's own directory (see File).
class PythonFixture {
public:
    PythonFixture(const std::string& script, const std::vector<std::string>& moreFiles) {
        std::string portFile = m_Dir.File("port");
        std::vector<std::string> argv = {"/usr/bin/python3", SourcePath("tests/fixtures/" + script), portFile};
        for (const std::string& name : moreFiles)
            argv.push_back(m_Dir.File(name));
        m_Process.Start(argv, {}, m_Dir.File("fixture.log"));
        WaitUntil([&] { return std::filesystem::exists(portFile); }, std::chrono::seconds(20));
        m_Port = std::atoi(ReadFile(portFile).c_str());
    }
    int Port() const { return m_Port; }
    bool Ok() const { return m_Port > 0; }
    std::string File(const std::string& name) const { return m_Dir.File(name); }

private:
    TempDir m_Dir;
    ChildProcess m_Process;
    int m_Port = 0;
};

class FixtureServer : public PythonFixture {
public:
    FixtureServer() : PythonFixture("http_fixture.py", {}) {}
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(Port()) + path; }
};

// tests/fixtures/connect_proxy.py: a tunnelling proxy for loopback targets that logs each CONNECT.
class ConnectProxy : public PythonFixture {
public:
    ConnectProxy() : PythonFixture("connect_proxy.py", {"connects.log"}) {}
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }
    // The tunnels opened so far, one "CONNECT host:port" line each.
    std::string Connects() const { return ReadFile(File("connects.log")); }
};

class NginxServer {
public:
    // Serves Root() over HTTP and HTTPS; /dav/ takes PUT (creating directories), /davflat/ takes
    // PUT into existing directories only, /tiny/ takes PUT bodies up to 1 KiB; /r301, /r302,
    // /r303, /r307 and /r308 answer any method with that status and "Location: " the query's to.
    NginxServer() {
        std::filesystem::create_directories(Root() + "/dav");
        std::filesystem::create_directories(Root() + "/davflat");
        std::filesystem::create_directories(Root() + "/tiny");
        m_Ok = MakeCertificates();
        for (int attempt = 0; m_Ok && attempt < 5; ++attempt) {
            m_Port = FreeLoopbackPort();
            m_TlsPort = FreeLoopbackPort();
            if (m_Port == m_TlsPort)
                continue;
            WriteFile(m_Dir.File("nginx.conf"), Config());
            std::string nginx = std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
            m_Process.Start({nginx, "-p", m_Dir.Path(), "-c", m_Dir.File("nginx.conf"), "-e", m_Dir.File("error.log")},
                            {}, m_Dir.File("nginx.out"));
            if (WaitUntil([&] { return !m_Process.Running() || (PortAccepts(m_Port) && PortAccepts(m_TlsPort)); },
                          std::chrono::seconds(20)) &&
                m_Process.Running())
                return;
            m_Process.Stop();
        }
        m_Ok = false;
    }
    bool Ok() const { return m_Ok; }
    std::string Root() const { return m_Dir.File("www"); }
    std::string CaFile() const { return m_Dir.File("ca.crt"); }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_Port) + path; }
    std::string TlsUrl(const std::string& path) const {
        return "https://localhost:" + std::to_string(m_TlsPort) + path;
    }
    std::string ErrorLog() const { return ReadFile(m_Dir.File("error.log")); }
    // Trusts the server's CA from now on in this process (as the curl tool, through CURL_CA_BUNDLE).
    void TrustTestCA() const { setenv("CURL_CA_BUNDLE", CaFile().c_str(), 1); }
    static void TrustDefaultCAs() { unsetenv("CURL_CA_BUNDLE"); }

private:
    bool MakeCertificates() {
        std::string d = m_Dir.Path();
        WriteFile(d + "/ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        return RunQuiet("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
                        "/ca.crt -days 2 -subj /CN=k7-test-CA") &&
               RunQuiet("openssl req" + ec + " -keyout " + d + "/server.key -out " + d +
                        "/server.csr -subj /CN=localhost") &&
               RunQuiet("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
                        "/ca.key -CAcreateserial -out " + d + "/server.crt -days 2 -extfile " + d + "/ext.cnf");
    }

    std::string Config() const {
        std::string d = m_Dir.Path();
        std::string user;
        if (geteuid() == 0)  // workers would otherwise drop to a user that cannot read the test's files
            if (passwd* pw = getpwuid(0))
                user = std::string("user ") + pw->pw_name + ";\n";
        std::string temps;
        for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            temps += std::string("  ") + t + "_temp_path " + d + "/tmp_" + t + ";\n";
        std::string locations =
            "    location /dav/ { dav_methods PUT DELETE; create_full_put_path on; client_max_body_size 0; }\n"
            "    location /davflat/ { dav_methods PUT; client_max_body_size 0; }\n"
            "    location /tiny/ { dav_methods PUT; client_max_body_size 1k; }\n";
        for (const char* code : {"301", "302", "303", "307", "308"})
            locations += std::string("    location = /r") + code + " { return " + code + " $arg_to; }\n";
        return "daemon off;\nworker_processes 1;\n" + user + "pid " + d + "/nginx.pid;\nerror_log " + d +
               "/error.log warn;\nevents { worker_connections 128; }\nhttp {\n  access_log off;\n" + temps +
               "  default_type application/octet-stream;\n  sendfile on;\n"
               "  server {\n    listen 127.0.0.1:" + std::to_string(m_Port) + ";\n    root " + Root() + ";\n" +
               locations + "  }\n  server {\n    listen 127.0.0.1:" + std::to_string(m_TlsPort) +
               " ssl;\n    server_name localhost;\n    ssl_certificate " + d + "/server.crt;\n    ssl_certificate_key " + d +
               "/server.key;\n    root " + Root() + ";\n" + locations + "  }\n}\n";
    }

    TempDir m_Dir;
    ChildProcess m_Process;
    bool m_Ok = false;
    int m_Port = 0;
    int m_TlsPort = 0;
};

}  // namespace k7test
