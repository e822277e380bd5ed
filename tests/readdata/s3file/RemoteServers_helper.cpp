#include "readdata/s3file/RemoteServers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

// The HTTP client tests' server helpers are compiled into base_tests; this
// test executable builds its own copy of them.
#include "base/http/HttpTestServers_helper.cpp"

namespace olvex::test {

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

// Asks nginx for /.settled on a connection of its own and reads the answer
// to its end.
bool requestMarker(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const std::string request = "GET /.settled HTTP/1.0\r\n\r\n";
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    char buf[512];
    while (ok) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n < 0 && errno != EINTR) ok = false;
    }
    close(fd);
    return ok;
}

}  // namespace

PlainNginx::PlainNginx() {
    std::string d = dir_.path();
    mkdir((d + "/www").c_str(), 0700);
    auto servers = [&](int p) {
        return "  server {\n    listen 127.0.0.1:" + std::to_string(p) + ";\n    root " + d +
               "/www;\n"
               "    location = /e403 { return 403; }\n"
               "    location = /e500 { return 500; }\n"
               "    location = /moved { return 302 /data.bin; }\n"
               "    location = /.settled { return 204; }\n"
               "    location /whole/ { max_ranges 0; alias " +
               d + "/www/; }\n  }\n";
    };
    process_ = startNginx(d,
                          "  log_format ranges '$request_method $uri $http_range $status';\n"
                          "  access_log " +
                              d + "/access.log ranges;\n",
                          servers, port);
}

void PlainNginx::writeFile(const std::string& name, const std::string& data) {
    olvex::test::writeFile(wwwPath(name), data);
}

std::string PlainNginx::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

std::vector<std::string> PlainNginx::requests() const {
    // nginx logs a request only after its answer went out, so an answer in
    // hand does not mean its line is written. The one worker logs requests
    // in the order it answers them: once the line of a marker request made
    // now is there, so are the lines of every request answered before it.
    const std::string marker = "GET /.settled - 204";
    const size_t markersBefore = ++markers_ - 1;
    if (!requestMarker(port)) throw std::runtime_error("nginx did not answer the log marker request");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        std::string log = access(dir_.file("access.log").c_str(), F_OK) == 0 ? readFile(dir_.file("access.log")) : "";
        std::vector<std::string> all = lines(log), out;
        size_t markers = 0;
        for (const std::string& line : all) {
            if (line == marker)
                ++markers;
            else
                out.push_back(line);
        }
        if (markers > markersBefore) return out;
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("nginx did not log the marker request within 20 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

S3Stub::S3Stub(const std::string& accessKey, const std::string& secretKey, const std::string& token,
               const std::string& region) {
    mkdir(dir_.file("root").c_str(), 0700);
    process_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{python3(), std::string(OLVEX_TEST_SRC) + "/readdata/s3file/s3_stub_server.py",
                                 dir_.file("root"), dir_.file("requests.log"), accessKey, secretKey, token, region},
        dir_.file("server.err"));
    port = atoi(process_->readLine(20000).c_str());
    if (port <= 0) throw std::runtime_error("S3 stub did not start: " + readFile(dir_.file("server.err")));
}

void S3Stub::writeObject(const std::string& bucketAndKey, const std::string& data) {
    std::string path = dir_.file("root");
    size_t start = 0;
    for (size_t slash; (slash = bucketAndKey.find('/', start)) != std::string::npos; start = slash + 1) {
        path += "/" + bucketAndKey.substr(start, slash - start);
        mkdir(path.c_str(), 0700);
    }
    olvex::test::writeFile(path + "/" + bucketAndKey.substr(start), data);
}

std::vector<std::string> S3Stub::requests() const {
    // The stub logs a request before it answers.
    return access(dir_.file("requests.log").c_str(), F_OK) == 0 ? lines(readFile(dir_.file("requests.log")))
                                                                : std::vector<std::string>();
}

std::vector<std::string> S3Stub::signatures() const {
    const std::string log = dir_.file("requests.log.signatures");
    return access(log.c_str(), F_OK) == 0 ? lines(readFile(log)) : std::vector<std::string>();
}

}  // namespace olvex::test
