#pragma once
// A message built with the stream operators and printed whole (through
// printMessageText of base/Printer.h) when the stream ends:
//
//     MessageStream() << "With min_read_support " << level << ", there are " << n << " breaking points\n";
//
// For code that formats with an ostream (a model's print(std::ostream&)):
// the text goes out with the statement, or the block, that made the stream.
#include <sstream>

#include "base/Printer.h"

class MessageStream : public std::ostringstream {
public:
    MessageStream() = default;
    MessageStream(const MessageStream&) = delete;
    MessageStream& operator=(const MessageStream&) = delete;
    ~MessageStream() override { printMessageText(str()); }
};
