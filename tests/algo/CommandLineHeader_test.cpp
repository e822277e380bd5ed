#include "algo/CommandLineHeader.h"

#include <gtest/gtest.h>

#include <string>

#include "base/Release.h"
#include "readdata/vcf/VCFHeader.h"

namespace CommandLineHeader_test {

namespace {

// Quotes and backslashes inside the command line are escaped, so the value
// ends where the line's own closing quote is; the line form and the header
// form of the definition are the same text.
TEST(CommandLineHeader, QuotingAndBothForms) {
    struct Case {
        std::string commandLine, quoted;
    };
    const Case cases[] = {
        {"olvex --algo X out.vcf", "\"olvex --algo X out.vcf\""},
        {"olvex --read_filter \"a b\" x", "\"olvex --read_filter \\\"a b\\\" x\""},
        {"olvex -i C:\\dir\\in.bam", "\"olvex -i C:\\\\dir\\\\in.bam\""},
        // Control characters become visible escapes first, whose backslash
        // the quoting then doubles: the value decodes to the shown line.
        {"olvex --algo X \"a\nb\tc\".vcf", "\"olvex --algo X \\\"a\\\\nb\\\\tc\\\".vcf\""},
        {std::string("x\r\x01\x7f", 4), "\"x\\\\r\\\\x01\\\\x7f\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commandLine);
        EXPECT_EQ(quotedHeaderText(c.commandLine), c.quoted);
        const std::string line = commandLineDefinitionLine("Algo", c.commandLine, "2024-01-31T12:00:00Z");
        EXPECT_EQ(line, std::string("##ZelkorinCommandLine.Algo=<ID=Algo,Version=\"") + kReleaseText +
                            "\",Date=\"2024-01-31T12:00:00Z\",CommandLine=" + c.quoted + ">\n");
        VCFHeader header;
        addCommandLineDefinition(header, "Algo", c.commandLine, "2024-01-31T12:00:00Z");
        std::string text;
        header.appendText(text);
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
    const std::string date = utcDateText();
    ASSERT_EQ(date.size(), 20u) << date;
    EXPECT_EQ(date[10], 'T');
    EXPECT_EQ(date.back(), 'Z');
}

}  // namespace

}  // namespace CommandLineHeader_test
