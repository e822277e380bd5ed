#pragma once
// The request and response records of the HTTP/1.1 client. Both are plain
// values: callers copy requests between handles and reuse one record for
// every attempt and every read of a remote file.
#include <map>
#include <string>

struct HTTPResponse;

struct HTTPRequest {
    std::string method;  // "GET" after setUrl; callers set "HEAD" or "CONNECT"
    std::string scheme;  // "http" or "https" for a request that can be sent
    std::string host;
    std::string port;  // empty: the scheme's standard service
    std::string user;  // URL user information; only authorisers use it
    std::string password;
    std::string path;   // begins with "/" when present; may be empty
    std::string query;  // the text after "?", without it
    int version = 11;   // the request line always says HTTP/1.1
    int direct = 0;     // non-zero: never sent through a proxy
    // Set once a redirect carried the request to another service: the
    // credentials were dropped and no authoriser adds them again.
    int credentialsDropped = 0;
    // One value per name, compared byte by byte and written in map order.
    std::map<std::string, std::string> headers;
    std::string body;  // sent unchanged after the headers

    // parseUrl into the URL fields, then method "GET". Always true.
    bool setUrl(const std::string& url);

    // Writes the request and the response to standard error for a caller
    // that gives up on a request. Credential-bearing header values
    // (Authorization, Proxy-Authorization, X-Amz-Security-Token, Cookie)
    // are printed as "<redacted>". The body is printed when it is plain
    // text of at most 4096 bytes, else only its size.
    void dump(const HTTPResponse& response) const;
};

struct HTTPResponse {
    int version = 11;                            // 11, 10 or 9 for HTTP/1.1, HTTP/1.0, HTTP/0.9
    int status = 0;                              // 0 after reset; 400 when the client itself failed
    std::string reason;                          // reason phrase, or the client's failure reason
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;                            // decoded body, or the client's failure text
    bool timedOut = false;                       // the client gave up waiting for the peer
    // When no connection could be made: what failed, in one line, with the
    // system's own reason and the proxy when one was asked
    // ("cannot connect to example.org:443: Connection refused via proxy
    // http://127.0.0.1:3128"); empty otherwise.
    std::string connectFailure;
    // The errno value of a connection that failed at a system call
    // (ECONNREFUSED, ETIMEDOUT ...), else 0.
    int connectError = 0;
    // The object offset of the body's first byte: 0, except for a whole
    // object (200) answering a request for one byte range, whose body keeps
    // only that range's bytes (see HTTPClient::exchange).
    long long bodyOffset = 0;
};

// Splits a URL into its parts without validating or decoding any of them:
// "scheme://user:password@host:port/path?query"; missing parts stay empty.
// The user information ends at urlUserInfoEnd (base/RedactUrl.h): a '?',
// '#', '@' or '/' inside a password stays in it. Notes the URL's secrets
// (noteUrlSecrets) for every message to mask. Always true.
bool parseUrl(const std::string& url, std::string& scheme, std::string& host, std::string& port, std::string& user,
              std::string& password, std::string& path, std::string& query);

// The reverse of parseUrl (it includes the password).
std::string formatUrl(const HTTPRequest& request);

// True for the header names whose values carry credentials and never
// appear in dumps (compared without regard to case).
bool isSecretHeader(const std::string& name);
