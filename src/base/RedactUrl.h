#pragma once
// Credentials inside URLs, taken out of every text that leaves the process:
// a command line (the "cmdline:" log line, the @PG CL field of BAM outputs,
// the command-line lines of VCF and table headers) through shownCommandLine,
// the name of an input in a message or a file (a partial's record of its
// options, "Failed to open ...", a merge's refusal) through displayName, and
// every message the process prints (base/Printer.h) through
// redactUrlCredentials, so one rule covers them all.
//
// A URL is a scheme ("s3", "https", ...: a letter, then letters, digits,
// '+', '-' or '.') followed by "://", up to the next blank, tab or newline
// or the scheme of the next URL.
// Inside it:
//   - a user-info part ("user:password@", or a bare token before '@'; up to
//     urlUserInfoEnd) becomes "***@";
//   - the value of every query parameter whose name contains "signature",
//     "token", "key", "secret", "password", "passwd" or "credential", or is
//     "sig", "pass", "pwd" or "auth" (compared without case:
//     "X-Amz-Signature", "X-Amz-Credential", "X-Amz-Security-Token",
//     "access_token", "api_key", "AWSAccessKeyId", ...) becomes "***".
// Everything else is kept byte for byte, so a text without URLs comes back
// unchanged, and redacting twice gives what redacting once gave. A value
// that begins with "***" was masked already and keeps what follows, so a
// masked URL quoted in a message ("rg1=\"...?sig=***\"") keeps its quote
// when the message is masked as a whole.
//
//     redactUrlCredentials("-i https://bob:pw@h/x.bam?X-Amz-Signature=ab&v=1")
//         == "-i https://***@h/x.bam?X-Amz-Signature=***&v=1"
//
// A text alone cannot tell where a password holding a blank ends, nor know
// a signature a server echoes in an error page. So the secrets themselves
// are noted where they enter the process (noteUrlSecrets, noteSecret,
// noteSignature below), and every function here also masks each noted
// secret wherever it stands in the text, before the rule above.
#include <cstddef>
#include <string>
#include <string_view>

std::string redactUrlCredentials(std::string_view text);

// A file name as people are shown it, in a message or a file the run
// writes: a local path unchanged, a URL with the secrets above masked. The
// name is one word: a blank inside it does not end its URL (a password may
// hold one), the start of another URL's scheme does.
//
//     displayName("http://alice:pw@h/sim.bam") == "http://***@h/sim.bam"
//     displayName("--input=https://h/x.bam?sig=ab") == "--input=https://h/x.bam?sig=***"
std::string displayName(std::string_view name);

// `text` (what a server answered about `url`: an error page or a header
// that may echo the request) with every secret of `url` masked as "***":
// the user information's password (or its bare token) and the values of
// the query parameters named above, each as written and percent-decoded.
std::string withoutSecretsOf(std::string_view text, std::string_view url);

// A command line (or words of one) as it leaves the process: the URL
// credentials taken out, then every control character escaped
// (escapeControlChars of base/TextCodec.h), so that a word holding a line
// break, a tab or another control character cannot end the header line or
// the tab-separated field that records it. A command line without URLs and
// control characters comes back unchanged. Showing a shown text again can
// only mask more: its escapes join what a line break had parted, so a
// second redaction may take a following word for part of a URL; showing
// the words apart from the text before them keeps them apart.
std::string shownCommandLine(std::string_view text);

// Where the user information of a URL ends: the position of its '@' in
// `afterScheme` (the URL's text after "://"), or npos without one. It is
// the last '@' before the first '/', so that a '?', '#' or '@' inside a
// password belongs to it. A password holding a '/' puts that '/' before its
// '@': when the authority before the first '/' holds no '@' but a ':' that
// no port follows (not digits only) and an '@' comes later, the user
// information runs on to the last '@' before the first '/' after it. The
// HTTP client splits its URLs by the same rule (base/http/HTTPRequest.h
// parseUrl), so that whatever it would send as a password is masked here.
size_t urlUserInfoEnd(std::string_view afterScheme);

// Notes the secrets of every URL in `word` (one word: a blank inside it does
// not end its URL, the start of another URL's scheme does): the user
// information's password (or its bare token), the values of the query
// parameters named above. Called for every word of the command line, every
// value of the environment, every URL the HTTP client splits and every
// name an input is opened by. Thread-safe, as are all the functions here.
void noteUrlSecrets(std::string_view word);

// Notes a secret the process was handed whole (an AWS secret key, a session
// token, a key id).
void noteSecret(std::string_view secret);

// Notes a signature the process computed (lower-case hex): a server that
// refuses the request may echo it. The most recent 4096 are kept.
void noteSignature(std::string_view signature);

// Whether `text` could hold anything the functions here mask: a "://", a
// noted secret, or a run of hex as long as a signature once any is noted.
// Allocates nothing (for a text to be printed when memory has run out).
bool mayHoldSecrets(std::string_view text);

// What is masked, and as what, once noted: the user information followed by
// its '@' becomes "***@" wherever it stands (as written, percent-decoded,
// control characters escaped); a password, bare token, parameter value or
// whole secret becomes "***" on its own (as written, percent-decoded,
// percent-encoded, escaped, and a password in the base64 of "user:password"
// that Basic authentication sends) when it is long or odd enough not to be
// ordinary text: at least 6 bytes, or 4 or 5 bytes mixing letters or
// digits with a blank or punctuation other than '.', '-' and '_' ("pa ss",
// "p/ss"), so that a short word, number or name ("data", "2024", "12.5",
// "x-ray") stays readable; a noted signature becomes "***". Masking the
// result again changes nothing.
bool isDistinctiveSecret(std::string_view secret);
