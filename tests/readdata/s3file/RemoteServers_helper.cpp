#include "readdata/s3file/RemoteServers.h"

#include <sys/stat.h>
#include <unistd.h>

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

// The lines of a log that other processes append to, once it stopped
// growing for a moment.
std::vector<std::string> settledLines(const std::string& path) {
    std::string last = "\x01";
    for (int i = 0; i < 100; ++i) {
        std::string now = access(path.c_str(), F_OK) == 0 ? readFile(path) : std::string();
        if (now == last) break;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    return lines(last);
}

}  // namespace

PlainNginx::PlainNginx() {
    port = freePort();
    std::string d = dir_.path();
    mkdir((d + "/www").c_str(), 0700);
    std::string conf =
        "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        "pid " +
        d + "/nginx.pid;\nerror_log " + d +
        "/error.log;\n"
        "events { worker_connections 64; }\n"
        "http {\n"
        "  log_format ranges '$request_method $uri $http_range $status';\n"
        "  access_log " +
        d +
        "/access.log ranges;\n"
        "  client_body_temp_path " +
        d + "/body;\n  proxy_temp_path " + d +
        "/proxy;\n"
        "  fastcgi_temp_path " +
        d + "/fastcgi;\n  uwsgi_temp_path " + d +
        "/uwsgi;\n"
        "  scgi_temp_path " +
        d +
        "/scgi;\n"
        "  default_type application/octet-stream;\n"
        "  server {\n    listen 127.0.0.1:" +
        std::to_string(port) + ";\n    root " + d +
        "/www;\n"
        "    location = /e403 { return 403; }\n"
        "    location = /e500 { return 500; }\n"
        "    location = /moved { return 302 /data.bin; }\n  }\n"
        "}\n";
    olvex::test::writeFile(d + "/nginx.conf", conf);
    process_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"},
        dir_.file("nginx.err"));
    if (!waitForPort(port)) throw std::runtime_error("nginx did not start: " + readFile(d + "/error.log"));
}

void PlainNginx::writeFile(const std::string& name, const std::string& data) {
    olvex::test::writeFile(wwwPath(name), data);
}

std::string PlainNginx::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

std::vector<std::string> PlainNginx::requests() const { return settledLines(dir_.file("access.log")); }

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

std::vector<std::string> S3Stub::requests() const { return settledLines(dir_.file("requests.log")); }

}  // namespace olvex::test
