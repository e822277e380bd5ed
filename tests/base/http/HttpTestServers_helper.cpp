#include "base/http/HttpTestServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace olvex::test {

namespace {

std::string scriptPath(const std::string& name) { return std::string(OLVEX_TEST_SRC) + "/base/http/" + name; }

std::vector<std::string> splitRecords(const std::string& text, const std::string& sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(sep, start);
        if (pos == std::string::npos) break;
        out.push_back(text.substr(start, pos - start));
        start = pos + sep.size();
    }
    return out;
}

void mustRun(const std::vector<std::string>& argv) {
    CommandResult r = run(argv);
    if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& args, const std::string& errFile) {
    int outPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(outPipe[1]);
    out_ = outPipe[0];
    if (rc != 0) {
        close(out_);
        throw std::runtime_error("cannot start " + args[0] + ": " + strerror(rc));
    }
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (out_ >= 0) close(out_);
}

bool ServerProcess::exited() {
    if (pid_ <= 0) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
}

std::string ServerProcess::readLine(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[256];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return "";
        pending_.append(buf, static_cast<size_t>(n));
    }
}

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

std::set<int> listeningPorts(pid_t pid) {
    // The process's socket inodes, then the listening entries (state 0A) of
    // its network namespace's tables that carry one of them.
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
        std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<int> ports;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in(proc + table);
        std::string line;
        std::getline(in, line);  // column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && inodes.count(inode))
                ports.insert(int(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

namespace {

// Waits until the process listens on `port` (true) or exits (false).
bool listensOn(ServerProcess& process, int port, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (listeningPorts(process.pid()).count(port)) return true;
        if (process.exited()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

std::unique_ptr<ServerProcess> startListening(const std::function<std::unique_ptr<ServerProcess>(int)>& start,
                                              int& port, const std::string& what, const std::string& errLog) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = freePort();
        std::unique_ptr<ServerProcess> process = start(port);
        if (listensOn(*process, port, 10000)) return process;
    }
    std::string log;
    try {
        log = readFile(errLog);
    } catch (const std::exception&) {
    }
    throw std::runtime_error(what + " did not start listening: " + log);
}

int portOf(ServerProcess& process, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        std::set<int> ports = listeningPorts(process.pid());
        if (!ports.empty()) return *ports.begin();
        if (process.exited()) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScriptedHttpServer::ScriptedHttpServer(const std::string& host_) : host(host_) {
    process_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{python3(), scriptPath("scripted_http_server.py"), dir_.path(), host},
        dir_.file("server.err"));
    port = atoi(process_->readLine().c_str());
    if (port <= 0) throw std::runtime_error("scripted HTTP server did not start");
}

void ScriptedHttpServer::answer(const std::string& key, const std::string& raw, int n) {
    writeFile(dir_.file(n > 0 ? key + "." + std::to_string(n) + ".resp" : key + ".resp"), raw);
}

void ScriptedHttpServer::hold(const std::string& key) { writeFile(dir_.file(key + ".hold"), ""); }

std::string ScriptedHttpServer::heldEnd(const std::string& key) const {
    std::string path = dir_.file(key + ".held");
    for (int i = 0; i < 3000; ++i) {
        if (access(path.c_str(), F_OK) == 0) return readFile(path);  // renamed into place when complete
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}

std::vector<std::string> ScriptedHttpServer::requests() const {
    std::string log;
    try {
        log = readFile(dir_.file("requests.log"));
    } catch (const std::exception&) {
        return {};
    }
    return splitRecords(log, "\r\n----\r\n");
}

std::string ScriptedHttpServer::url(const std::string& path) const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "http://" + h + ":" + std::to_string(port) + path;
}

ScriptedSocks5Server::ScriptedSocks5Server(const std::string& mode, const std::string& arg) {
    process_ =
        std::make_unique<ServerProcess>(std::vector<std::string>{python3(), scriptPath("scripted_socks5_server.py"),
                                                                 dir_.file("requests.log"), mode, arg},
                                        dir_.file("server.err"));
    port = atoi(process_->readLine().c_str());
    if (port <= 0) throw std::runtime_error("scripted SOCKS5 server did not start");
}

std::vector<std::string> ScriptedSocks5Server::requests() const {
    try {
        return splitRecords(readFile(dir_.file("requests.log")), "\n");
    } catch (const std::exception&) {
        return {};
    }
}

TestCA::TestCA() {
    const std::string ec = "ec_paramgen_curve:prime256v1";
    auto makeCa = [&](const std::string& name, const std::string& cn) {
        mustRun({"openssl", "req",
                 "-x509",   "-newkey",
                 "ec",      "-pkeyopt",
                 ec,        "-nodes",
                 "-keyout", file(name + ".key"),
                 "-out",    file(name + ".pem"),
                 "-days",   "2",
                 "-subj",   "/CN=" + cn,
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    };
    auto makeLeaf = [&](const std::string& name, const std::string& dns) {
        mustRun({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", file(name + ".key"),
                 "-out", file(name + ".csr"), "-subj", "/CN=" + dns, "-addext", "subjectAltName=DNS:" + dns});
        mustRun({"openssl", "x509", "-req", "-in", file(name + ".csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
                 "-set_serial", name == "server" ? "2" : "3", "-days", "2", "-copy_extensions", "copy", "-out",
                 file(name + ".pem")});
    };
    makeCa("ca", "olvex test CA");
    makeCa("rogue", "olvex rogue CA");
    makeLeaf("server", "localhost");
    makeLeaf("other", "default.invalid");
    mustRun({"openssl", "x509", "-in", file("ca.pem"), "-outform", "DER", "-out", file("ca.der")});
}

std::string TestCA::caDer() const { return readFile(file("ca.der")); }

std::unique_ptr<ServerProcess> startNginx(const std::string& d, const std::string& httpLines,
                                          const std::function<std::string(int)>& servers, int& port) {
    auto start = [&](int p) {
        std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
                           "/nginx.pid;\nerror_log " + d +
                           "/error.log;\n"
                           "events { worker_connections 64; }\n"
                           "http {\n" +
                           httpLines;
        const std::pair<const char*, const char*> temps[] = {
            {"client_body", "body"}, {"proxy", "proxy"}, {"fastcgi", "fastcgi"}, {"uwsgi", "uwsgi"}, {"scgi", "scgi"}};
        for (const auto& [kind, sub] : temps) conf += std::string("  ") + kind + "_temp_path " + d + "/" + sub + ";\n";
        conf += "  default_type application/octet-stream;\n" + servers(p) + "}\n";
        writeFile(d + "/nginx.conf", conf);
        return std::make_unique<ServerProcess>(
            std::vector<std::string>{"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"},
            d + "/nginx.err");
    };
    return startListening(start, port, "nginx", d + "/error.log");
}

NginxServer::NginxServer(const TestCA& ca) {
    std::string d = dir_.path();
    mkdir((d + "/www").c_str(), 0700);
    const std::string nowhere = std::to_string(freePort());
    auto servers = [&](int p) {
        std::string listen = "127.0.0.1:" + std::to_string(p);
        return "  server {\n    listen " + listen +
               " ssl default_server;\n    server_name default.invalid;\n"
               "    ssl_certificate " +
               ca.file("other.pem") + ";\n    ssl_certificate_key " + ca.file("other.key") +
               ";\n    return 421;\n  }\n"
               "  server {\n    listen " +
               listen +
               " ssl;\n    server_name localhost;\n"
               "    ssl_certificate " +
               ca.file("server.pem") + ";\n    ssl_certificate_key " + ca.file("server.key") + ";\n    root " + d +
               "/www;\n"
               "    location = /sni { return 200 \"$ssl_server_name\"; }\n"
               "    location = /down { return 302 \"http://127.0.0.1:" +
               nowhere +
               "/x\"; }\n"
               "    location = /up { return 302 \"https://localhost:" +
               std::to_string(p) + "/sni\"; }\n  }\n";
    };
    process_ = startNginx(d, "  access_log off;\n", servers, port);
}

void NginxServer::writeFile(const std::string& name, const std::string& data) {
    olvex::test::writeFile(dir_.path() + "/www/" + name, data);
}

TinyProxy::TinyProxy(const std::string& user, const std::string& password) {
    // tinyproxy refuses port 0.
    auto start = [&](int p) {
        std::string conf = "Port " + std::to_string(p) +
                           "\nListen 127.0.0.1\nTimeout 30\nMaxClients 32\nLogLevel Info\nLogFile \"" +
                           dir_.file("tinyproxy.log") + "\"\n";
        if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
        writeFile(dir_.file("tinyproxy.conf"), conf);
        return std::make_unique<ServerProcess>(
            std::vector<std::string>{"tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")}, dir_.file("tinyproxy.err"));
    };
    process_ = startListening(start, port, "tinyproxy", dir_.file("tinyproxy.err"));
}

MicroSocks::MicroSocks(const std::string& user, const std::string& password) {
    std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", "0"};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
    process_ = std::make_unique<ServerProcess>(argv, dir_.file("microsocks.err"));
    port = portOf(*process_);
    if (port <= 0) throw std::runtime_error("microsocks did not start: " + readFile(dir_.file("microsocks.err")));
}

}  // namespace olvex::test
