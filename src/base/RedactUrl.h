#pragma once
// Credentials inside URLs, taken out of every text that leaves the process
// with a command line in it: the "cmdline:" log line, the @PG CL field of
// BAM outputs and the command-line lines of VCF headers. Every such writer
// passes its text through redactUrlCredentials, so one rule covers them all.
//
// A URL is a scheme ("s3", "https", ...: a letter, then letters, digits,
// '+', '-' or '.') followed by "://", up to the next blank, tab or newline.
// Inside it:
//   - a user-info part ("user:password@", or a bare token before '@') becomes
//     "***@";
//   - the value of every query parameter whose name contains "signature",
//     "token", "key", "secret", "password", "passwd" or "credential", or is
//     "sig", "pass", "pwd" or "auth" (compared without case:
//     "X-Amz-Signature", "X-Amz-Credential", "X-Amz-Security-Token",
//     "access_token", "api_key", "AWSAccessKeyId", ...) becomes "***".
// Everything else is kept byte for byte, so a text without URLs comes back
// unchanged, and redacting twice gives what redacting once gave.
//
//     redactUrlCredentials("-i https://bob:pw@h/x.bam?X-Amz-Signature=ab&v=1")
//         == "-i https://***@h/x.bam?X-Amz-Signature=***&v=1"
#include <string>
#include <string_view>

std::string redactUrlCredentials(std::string_view text);
