#include "base/RunActivity.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace RunActivity_test {

namespace {

std::string described() {
    char text[800];
    describeOutOfMemory(text, sizeof text);
    return text;
}

// The text a catch outside every scope gets for what `fail` throws.
template <typename Fail>
std::string caughtText(Fail fail) {
    try {
        fail();
    } catch (const std::exception& e) {
        char buffer[800];
        const char* text = allocationFailureText(e, buffer, sizeof buffer);
        return text ? text : "(not an allocation failure)";
    }
    return "(nothing thrown)";
}

}  // namespace

// The open scopes, outermost first, the options that size the allocation
// after them; the door's exception carries the scopes open where it was
// thrown, however far it travels.
TEST(RunActivity, FailedAllocationNamesTheWorkAndTheOption) {
    EXPECT_EQ(described(), "Out of memory");
    const struct {
        const char* label;
        std::function<void()> fail;
        std::string text;
    } cases[] = {
        {"the door inside nested work and a sizing option",
         [] {
             RunActivity traversing("traversing", "chr1:1-50000");
             RunActivity running("running", "Pileupcall");
             MemorySizedBy sized("--ploidy", 32);
             throwOutOfMemory();
         },
         "Out of memory while traversing chr1:1-50000, running Pileupcall (allocating what --ploidy 32 sizes)"},
        {"a name and a detail, two options, a text value",
         [] {
             RunActivity merging("merging the results of", "Mapsummary", "chrX:5-9");
             MemorySizedBy first("--traverse_param", "1000000/1000");
             MemorySizedBy second("--max_alt_alleles", -3);
             throwOutOfMemory();
         },
         "Out of memory while merging the results of Mapsummary on chrX:5-9 (allocating what --traverse_param "
         "1000000/1000 and --max_alt_alleles -3 sizes)"},
        // A std::bad_alloc from elsewhere (a library, the sanitizer-free
        // operator new without the handler) is caught outside the scopes
        // it left: they are named all the same.
        {"a plain std::bad_alloc caught outside its scopes",
         [] {
             RunActivity opening("opening", "Assemcall");
             MemorySizedBy sized("--kmer_sizes", "10,25,40");
             throw std::bad_alloc();
         },
         "Out of memory while opening Assemcall (allocating what --kmer_sizes 10,25,40 sizes)"},
        {"outside any work", [] { throwOutOfMemory(); }, "Out of memory"},
        {"not an allocation failure",
         [] {
             RunActivity opening("opening", "Assemcall");
             throw std::runtime_error("bad file");
         },
         "(not an allocation failure)"},
    };
    for (const auto& c : cases) EXPECT_EQ(caughtText(c.fail), c.text) << c.label;
    // Nothing stays open once the scopes closed.
    EXPECT_EQ(described(), "Out of memory");
}

// What an exception left behind and was handled is forgotten when new work
// starts; the scopes are the thread's own; deep nesting and long texts are
// cut, never overrun.
TEST(RunActivity, ScopesAreThreadsOwnAndBounded) {
    try {
        RunActivity old("running", "Twinflag");
        throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(caughtText([] {
                  RunActivity fresh("closing", "Mapsummary");
                  throw std::bad_alloc();
              }),
              "Out of memory while closing Mapsummary");

    RunActivity here("running", "Pileupcall");
    std::string other;
    std::thread([&] { other = described(); }).join();
    EXPECT_EQ(other, "Out of memory");
    EXPECT_EQ(described(), "Out of memory while running Pileupcall");

    const std::string longName(1000, 'n');
    std::string deep;
    std::function<void(int)> nest = [&](int left) {
        RunActivity step("step", longName.c_str());
        if (left > 0)
            nest(left - 1);
        else
            deep = described();
    };
    nest(40);
    EXPECT_LT(deep.size(), 800u);
    EXPECT_EQ(deep.rfind("Out of memory while running Pileupcall, step nnn", 0), 0u) << deep.substr(0, 80);
    EXPECT_EQ(described(), "Out of memory while running Pileupcall");
    char small[12];
    EXPECT_EQ(describeOutOfMemory(small, sizeof small), 11u);
    EXPECT_EQ(std::string(small), "Out of memo");
}

// operator new's failures go through the door: the handler throws
// OutOfMemory with the open scopes. (Called directly: the sanitizer's own
// operator new ends the process instead of calling it.)
TEST(RunActivity, NewHandlerThrowsTheDoorsException) {
    const std::new_handler before = std::get_new_handler();
    installOutOfMemoryReport();
    const std::new_handler handler = std::get_new_handler();
    ASSERT_NE(handler, nullptr);
    const std::string text = caughtText([handler] {
        RunActivity running("running", "Somdosage");
        MemorySizedBy sized("--num_eigen_samples", 900);
        handler();
    });
    std::set_new_handler(before);
    EXPECT_EQ(text, "Out of memory while running Somdosage (allocating what --num_eigen_samples 900 sizes)");
}

}  // namespace RunActivity_test
