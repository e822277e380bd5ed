#pragma once
// Loopback servers for the HTTP client tests. Each is started by the test
// itself, in the foreground, with its configuration in a private temporary
// directory, and is killed when the object goes away. A server binds port 0
// and reports the port it got; one that must be told its port is started
// again on another port until it is seen listening there itself, so a port
// taken by another process in between never leads a test to a stranger.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace olvex::test {

// A child process started from an argument vector (no shell). Its standard
// output is a pipe the test may read; standard error goes to `errFile`.
class ServerProcess {
public:
    ServerProcess(const std::vector<std::string>& argv, const std::string& errFile);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    // The next line of standard output (without the newline), or "" when
    // none arrived within the time.
    std::string readLine(int timeoutMs = 10000);
    pid_t pid() const { return pid_; }
    // True once the process has ended (it is then reaped).
    bool exited();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

// A port on 127.0.0.1 that was free a moment ago: for addresses where
// nobody listens. Servers are started with startListening.
int freePort();
// The ports on which process `pid` itself holds a listening TCP socket.
std::set<int> listeningPorts(pid_t pid);
// Starts `start(port)` on a port that was free a moment ago and waits until
// the process listens there; when it exits or does not get the port, it is
// started again on another one (a few times). Sets `port`; when no attempt
// succeeds, throws naming `what` with the text of its error log `errLog`.
std::unique_ptr<ServerProcess> startListening(const std::function<std::unique_ptr<ServerProcess>(int)>& start,
                                              int& port, const std::string& what, const std::string& errLog);
// Starts nginx in the foreground with its pid file, error log and temp
// paths in `dir` (the servers' root is usually `dir`/www), through
// startListening: `httpLines` go at the top of the http block, and
// `servers(port)` gives the server blocks for the port being tried.
std::unique_ptr<ServerProcess> startNginx(const std::string& dir, const std::string& httpLines,
                                          const std::function<std::string(int)>& servers, int& port);
// A process started with port 0: the port it listens on, once it does
// (0 when it exits or nothing comes within the time).
int portOf(ServerProcess& process, int timeoutMs = 10000);

// Sets (or, with null, unsets) an environment variable for its lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();

private:
    std::string name_;
    bool had_;
    std::string old_;
};

// scripted_http_server.py: answers each request with prepared raw bytes
// and logs every request it receives.
class ScriptedHttpServer {
public:
    explicit ScriptedHttpServer(const std::string& host = "127.0.0.1");
    // Raw answer for a key ("CONNECT", or the path without "/" and query);
    // `n` > 0 answers only the n-th request of that key.
    void answer(const std::string& key, const std::string& raw, int n = 0);
    // Keeps the connection of that key open after the answer.
    void hold(const std::string& key);
    // Who ended a held connection: "client" once the client closed it
    // (waits up to 30 s for that), "timeout" or "" when it did not.
    std::string heldEnd(const std::string& key) const;
    // The logged requests, oldest first (head and body as received).
    std::vector<std::string> requests() const;
    std::string url(const std::string& path) const;
    int port = 0;
    std::string host;

private:
    TempDir dir_;
    std::unique_ptr<ServerProcess> process_;
};

// scripted_socks5_server.py in one of its modes ("greeting", "reply",
// "forward"); `requests()` are the logged CONNECT targets "ATYP HOST PORT".
class ScriptedSocks5Server {
public:
    ScriptedSocks5Server(const std::string& mode, const std::string& arg);
    std::vector<std::string> requests() const;
    int port = 0;

private:
    TempDir dir_;
    std::unique_ptr<ServerProcess> process_;
};

// A test CA and certificates made with the openssl tool: "server" for the
// name localhost, "other" for default.invalid (both from this CA), and an
// unrelated CA "rogue" that trusts neither.
class TestCA {
public:
    TestCA();
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string caFile() const { return file("ca.pem"); }
    std::string rogueCaFile() const { return file("rogue.pem"); }
    std::string caDer() const;  // the CA certificate in DER

private:
    TempDir dir_;
};

// nginx serving www/ over TLS on 127.0.0.1: the server "localhost" (by SNI)
// with the server certificate, and a default server with the certificate
// of default.invalid. /sni answers with the server name the client sent.
class NginxServer {
public:
    explicit NginxServer(const TestCA& ca);
    void writeFile(const std::string& name, const std::string& data);
    int port = 0;

private:
    TempDir dir_;
    std::unique_ptr<ServerProcess> process_;
};

// tinyproxy on 127.0.0.1, with Basic authentication when `user` is given.
class TinyProxy {
public:
    TinyProxy(const std::string& user = "", const std::string& password = "");
    int port = 0;

private:
    TempDir dir_;
    std::unique_ptr<ServerProcess> process_;
};

// microsocks on 127.0.0.1, with user/password authentication when given.
class MicroSocks {
public:
    MicroSocks(const std::string& user = "", const std::string& password = "");
    int port = 0;

private:
    TempDir dir_;
    std::unique_ptr<ServerProcess> process_;
};

}  // namespace olvex::test
