/*
 * Turns arithmetic expressions over VCF fields into a flat integer code and runs that code on a
 * small stack machine, giving one double per expression and record. Construction compiles the
 * texts first, collecting their variables into one table of slots, and then binds those slots to
 * QUAL, INFO and FORMAT fields declared in the header. Evaluation resets the slots to NaN, makes
 * one pass over the record to fill those it has values for, and then runs each expression on the
 * same slots. Compiled code and bindings stay unchanged after construction; the working arrays
 * belong to the calling thread.
 */
#include "algo/model/VariantExpression.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <stdexcept>

#include "algo/DataReader.h"
#include "algo/VcfFields.h"
#include "algo/model/BoostSpiritEvaluator.h"
#include "base/StringUtils.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

// Compiling and binding both happen here, so a malformed text or a field the header doesn't
// declare throws at construction, before a record is read.
VariantExpression::VariantExpression(const VCFHeader& header, const std::vector<std::string>& texts)
    : evaluator_(std::make_unique<BoostSpiritEvaluator>(header, texts)) {}

// Defaulted here, where BoostSpiritEvaluator is a complete type, as the unique_ptr needs to delete
// it.
VariantExpression::~VariantExpression() = default;

namespace {

// Marks a slot the record gave no value for. Being NaN, it passes through negation, addition,
// subtraction and multiplication to the result without a test in the interpreter.
constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// "nan" in any case, with an optional sign.
bool isNanText(const char* begin, size_t n) {
    if (n > 0 && (*begin == '+' || *begin == '-')) ++begin, --n;
    // Setting bit 0x20 lowers an ASCII letter, so "NaN", "NAN" and "-nan" all match.
    return n == 3 && (begin[0] | 0x20) == 'n' && (begin[1] | 0x20) == 'a' && (begin[2] | 0x20) == 'n';
}

// A value piece of [begin, end), which is not terminated there: "." and ""
// (VCF's missing value) read as 0, a NaN as the missing value it is here,
// anything else must be wholly a finite decimal number. Text that is not is
// refused with DataValueError, for the caller that knows the record to name
// it.
double readNumber(const char* name, const char* begin, const char* end) {
    double v = 0;
    auto [ptr, ec] = std::from_chars(begin, end, v);
    // The whole piece must be consumed: "12x" parses as 12 but stops short of the end and falls
    // through. The finiteness test also turns away "inf" and "nan", which from_chars accepts.
    if (ec == std::errc() && ptr == end && std::isfinite(v)) return v;
    const size_t n = static_cast<size_t>(end - begin);
    if (n == 0 || (n == 1 && *begin == '.')) return 0;
    // A leading "+" and the like: the strict reader decides.
    if (readFiniteNumber(begin, n, v)) return v;
    if (isNanText(begin, n)) return kMissing;
    DataPlace().refuse(name, std::string_view(begin, n), finiteRangeReason(-DBL_MAX, DBL_MAX));
}

// Emits the code of one syntax tree and tracks how deep its stack grows.
struct compiler {
    using result_type = void;

    // The three tables are references to the evaluator's own, so successive texts append to one
    // code array and share constants and variable slots.
    std::vector<int32_t>& code;
    std::vector<double>& constants;
    std::map<ast::variable, int>& variables;
    const std::string& text;
    int depth = 0;
    int maxDepth = 0;

    // Each emitted push counts here and each binary operator takes one off, so maxDepth ends as
    // the most values the code ever holds at once. A chain a-b-c needs 2 places, while a-(b-c)
    // needs 3, because a waits below b and c.
    void push() { maxDepth = std::max(maxDepth, ++depth); }

    void operator()(const ast::nil&) { throw std::runtime_error("Failed to compile expression " + text); }
    void operator()(double number) {
        code.push_back(BoostSpiritEvaluator::PUSH_CONSTANT);
        code.push_back(static_cast<int32_t>(constants.size()));
        constants.push_back(number);
        push();
    }
    void operator()(const ast::variable& v) {
        // A variable already in the table keeps its slot, in this text or a later one; a new one
        // gets the current table size. Slots therefore run from 0 without gaps and can index the
        // value array.
        const auto slot = variables.emplace(v, static_cast<int>(variables.size())).first->second;
        code.push_back(BoostSpiritEvaluator::PUSH_VALUE);
        code.push_back(slot);
        push();
    }
    void operator()(const ast::unary& u) {
        boost::apply_visitor(*this, u.operand);
        if (u.op == ast::tok_negative)
            code.push_back(BoostSpiritEvaluator::NEGATE);
        else if (u.op != ast::tok_positive)
            throw std::runtime_error("Failed to compile expression " + text);
    }
    void operator()(const ast::expression& e) {
        // Operands come before their operator, so the left value lies below the right one on the
        // stack. Steps are emitted in list order, which makes a chain associate to the left.
        boost::apply_visitor(*this, e.first);
        for (const ast::step& s : e.rest) {
            boost::apply_visitor(*this, s.operand);
            // The binary operators' codes in the order of ast::optoken.
            static constexpr int32_t kBinary[] = {BoostSpiritEvaluator::ADD, BoostSpiritEvaluator::SUBTRACT,
                                                  BoostSpiritEvaluator::MULTIPLY, BoostSpiritEvaluator::DIVIDE,
                                                  BoostSpiritEvaluator::MODULO};
            // Keeps the index within kBinary: an operator past tok_percent has no binary code.
            if (s.op > ast::tok_percent) throw std::runtime_error("Failed to compile expression " + text);
            code.push_back(kBinary[s.op]);
            --depth;
        }
    }
};

constexpr int kShallowNesting = 32;
constexpr size_t kLargeStack = size_t(64) << 20;

// Runs `work` on a thread of its own with kLargeStack bytes of stack and
// waits for it; its exception passes to the caller.
void withLargeStack(const std::function<void()>& work, const std::string& text) {
    // Lives on the caller's stack; the thread may use it because the join below waits for the
    // thread to end.
    struct Job {
        const std::function<void()>* work;
        std::exception_ptr error;
    } job{&work, nullptr};
    auto run = [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        try {
            (*j->work)();
        } catch (...) {
            // An exception leaving a thread's start function would end the process, so it is
            // carried back in the job and rethrown after the join.
            j->error = std::current_exception();
        }
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_t thread;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, kLargeStack);
        if (rc == 0) rc = pthread_create(&thread, &attr, run, &job);
        pthread_attr_destroy(&attr);
    }
    // The pthread calls return their error number instead of setting errno, hence strerror(rc).
    if (rc != 0)
        throw std::runtime_error("Failed to compile expression " + text + ": cannot start a thread: " + strerror(rc));
    pthread_join(thread, nullptr);
    if (job.error) std::rethrow_exception(job.error);
}

// Per-thread scratch of evaluation: the values of one record and the stack,
// reused for every record.
struct Scratch {
    std::vector<double> values;
    std::vector<double> stack;
};
// One scratch per thread, shared by all evaluators used on it. Pointers into it hold only until
// the next prepare on the same thread, so an evaluation must finish before another starts there.
thread_local Scratch scratch;

}  // namespace

BoostSpiritEvaluator::BoostSpiritEvaluator(const VCFHeader& header, const std::vector<std::string>& texts)
    : header_(header) {
    // All texts are compiled before binding, since bind walks the finished variable table. A field
    // named in several expressions is thus looked up and read once.
    for (const std::string& text : texts) compile(text);
    bind();
}

void BoostSpiritEvaluator::compile(const std::string& text) {
    const int depth = ast::parenthesisDepth(text);
    if (depth > kMaxParenthesisDepth) throw std::runtime_error("Failed to compile expression " + text);
    // Parsing, compiling and freeing the tree all recurse once per level: a
    // text nested a thousand deep would overflow a small thread stack, so
    // such texts are handled on a thread with room to spare.
    if (depth > kShallowNesting)
        withLargeStack([&] { compileTree(text); }, text);
    else
        compileTree(text);
}

void BoostSpiritEvaluator::compileTree(const std::string& text) {
    const ast::expression tree = ast::parse(text);
    const int start = static_cast<int>(code_.size());
    // The start offset is taken before anything is emitted. The code of all texts lies end to end,
    // and RETURN is what stops one expression from running into the next.
    compiler emit{code_, constants_, variables_, text};
    emit(tree);
    if (emit.maxDepth > kStackSize) throw std::runtime_error("Failed to compile expression " + text);
    code_.push_back(RETURN);
    starts_.push_back(start);
    // The scratch stack is sized by the deepest expression, so execute needs no bounds checks of
    // its own.
    stackNeed_ = std::max(stackNeed_, emit.maxDepth);
}

void BoostSpiritEvaluator::bind() {
    // Finds or adds the entry of a field name, so that AD<0>, AD<1> and plain AD become three
    // targets of one field. The reference is valid only until the next entry is added to the same
    // vector. The label, such as "INFO DP", names the field when a value is refused.
    auto fieldOf = [](std::vector<Field>& fields, const std::string& name, const char* kind) -> Field& {
        for (Field& f : fields)
            if (f.name == name) return f;
        fields.push_back(Field{name, kind + name, {}});
        return fields.back();
    };
    for (const auto& [v, slot] : variables_) {
        const char *number = nullptr, *type = nullptr, *description = nullptr;
        if (v.sample) {
            if (!header_.getFormat(v.name.c_str(), number, type, description))
                throw std::runtime_error("Unknown genotype field " + v.name);
            if (*v.sample >= header_.samples.size())
                throw std::runtime_error("Invalid sample index " + std::to_string(*v.sample));
        } else if (v.name == "QUAL") {
            // QUAL is a fixed column with no header declaration, so it skips the lookup and type
            // checks below.
            qualSlots_.push_back(slot);
            continue;
        } else if (!header_.getInfo(v.name.c_str(), number, type, description)) {
            throw std::runtime_error("Unknown info field " + v.name);
        }
        if (!type || (strcmp(type, "Integer") != 0 && strcmp(type, "Float") != 0))
            throw std::runtime_error("Non-numeric field " + v.name);
        if (v.subscript && number) {
            if (strcmp(number, "1") == 0) throw std::runtime_error("Subscript for scalar field " + v.name);
            // Only a numeric count can be checked now: with Number=2 the subscripts 0 and 1 pass
            // and 2 throws. For "A", "R", "G" or "." the length varies by record, and a subscript
            // past the list reads as missing at evaluation.
            long long count = 0;
            if (readWholeNumber(number, strlen(number), count) && count >= 0 &&
                *v.subscript >= static_cast<unsigned long long>(count))
                throw std::runtime_error("Subscript out of bound for array field " + v.name);
        }
        Target target{slot, v.subscript.has_value(), v.subscript.value_or(0)};
        if (v.sample) {
            // The table orders variables by sample, so a sample's fields
            // are gathered in one run.
            if (sampleFields_.empty() || sampleFields_.back().sample != *v.sample)
                sampleFields_.push_back(SampleFields{*v.sample, {}});
            fieldOf(sampleFields_.back().fields, v.name, "FORMAT ").targets.push_back(target);
        } else {
            fieldOf(infoFields_, v.name, "INFO ").targets.push_back(target);
        }
    }
}

// Splits the text at the separator and feeds each target: a subscripted one gets its piece, a
// plain one the sum of all pieces. For "3,4" plain AD reads 7, AD<1> reads 4 and AD<2> stays
// missing. A "." piece adds 0, while a NaN piece makes the sum missing.
void BoostSpiritEvaluator::assign(const Field& field, const char* kind, const char* begin, const char* end,
                                  char separator, double* values) {
    // A repeated key is set by its last occurrence alone.
    for (const Target& t : field.targets)
        if (t.hasSubscript) values[t.slot] = kMissing;
    double sum = 0;
    uint32_t index = 0;
    for (const char* piece = begin;; ++index) {
        const char* pieceEnd = static_cast<const char*>(memchr(piece, separator, end - piece));
        if (!pieceEnd) pieceEnd = end;
        const double v = readNumber(kind, piece, pieceEnd);
        sum += v;
        for (const Target& t : field.targets)
            if (t.hasSubscript && t.subscript == index) values[t.slot] = v;
        if (pieceEnd == end) break;
        piece = pieceEnd + 1;
    }
    for (const Target& t : field.targets)
        if (!t.hasSubscript) values[t.slot] = sum;
}

// The same rules for values already split into a list. An empty list leaves the targets missing,
// where an empty sum would have read as 0.
void BoostSpiritEvaluator::assign(const Field& field, const char* kind, const std::vector<std::string>& list,
                                  double* values) {
    if (list.empty()) return;
    double sum = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const double v = readNumber(kind, list[i].data(), list[i].data() + list[i].size());
        sum += v;
        for (const Target& t : field.targets)
            if (t.hasSubscript && t.subscript == i) values[t.slot] = v;
    }
    for (const Target& t : field.targets)
        if (!t.hasSubscript) values[t.slot] = sum;
}

const BoostSpiritEvaluator::Field* BoostSpiritEvaluator::findField(const std::vector<Field>& fields, const char* key,
                                                                   int length) {
    // A handful of names: a scan beats hashing the key.
    for (const Field& f : fields)
        if (f.name.size() == static_cast<size_t>(length) && f.name[0] == key[0] &&
            memcmp(f.name.data(), key, length) == 0)
            return &f;
    return nullptr;
}

// Makes room for one result per expression and marks each slot missing, so nothing carries over
// from the previous record. The stack only grows and isn't cleared, as the code writes each place
// before reading it.
double* BoostSpiritEvaluator::prepare(std::vector<double>& out, double*& stack) const {
    out.resize(starts_.size());
    Scratch& s = scratch;
    if (s.stack.size() < static_cast<size_t>(stackNeed_)) s.stack.resize(stackNeed_);
    s.values.assign(variables_.size(), kMissing);
    stack = s.stack.data();
    return s.values.data();
}

void BoostSpiritEvaluator::run(const double* values, double* stack, std::vector<double>& out) const {
    for (size_t i = 0; i < starts_.size(); ++i) out[i] = execute(starts_[i], values, stack);
}

// Reads the fields straight from the event's text without building a record. A value that isn't a
// number leaves as an exception; the return value is true whenever the expressions have run.
bool BoostSpiritEvaluator::evaluate(const VCFCache::Event& event, std::vector<double>& out) const {
    double* stack;
    double* values = prepare(out, stack);
    if (!qualSlots_.empty()) {
        // A missing QUAL reads as 0, as a missing value of INFO does.
        const double value = readVcfQual(DataPlace(), event).value_or(0);
        for (int slot : qualSlots_) values[slot] = value;
    }
    if (!infoFields_.empty()) {
        for (VCFCache::FieldIterator it(&event, -1); it.index >= 0; it.next()) {
            // A flag or an empty value leaves its variables missing, unlike "DP=.", which reads as
            // 0.
            if (!it.value || it.valueLength == 0) continue;
            if (const Field* f = findField(infoFields_, it.key, it.keyLength))
                assign(*f, f->label.c_str(), it.value, it.value + it.valueLength, ',', values);
        }
    }
    for (const SampleFields& sample : sampleFields_) {
        const char* previousEnd = nullptr;
        for (VCFCache::FieldIterator it(&event, static_cast<int>(sample.sample)); it.index >= 0; it.next()) {
            // Past the column's last value the iterator stays at its end:
            // those keys have no value text at all.
            const bool present = it.index == 1 || it.value != previousEnd;
            previousEnd = it.value + it.valueLength;
            if (!present) continue;
            if (const Field* f = findField(sample.fields, it.key, it.keyLength))
                assign(*f, f->label.c_str(), it.value, it.value + it.valueLength, ',', values);
        }
    }
    run(values, stack, out);
    return true;
}

bool BoostSpiritEvaluator::evaluate(const VCFRecord& record, std::vector<double>& out) const {
    double* stack;
    double* values = prepare(out, stack);
    for (int slot : qualSlots_) values[slot] = record.qual;
    for (const Field& f : infoFields_) {
        auto it = record.info.find(f.name);
        if (it != record.info.end()) assign(f, f.label.c_str(), it->second, values);
    }
    for (const SampleFields& sample : sampleFields_) {
        // The record keys its samples by name, so the index goes through the header; bind has
        // checked its range. A sample the record lacks leaves its variables missing.
        auto s = record.format.find(header_.samples[sample.sample]);
        if (s == record.format.end()) continue;
        for (const Field& f : sample.fields) {
            auto it = s->second.find(f.name);
            if (it != s->second.end()) assign(f, f.label.c_str(), it->second, values);
        }
    }
    run(values, stack, out);
    return true;
}

// Runs from `start` to RETURN. Binary operators drop the right operand and overwrite the left one
// with the result, so top[-1] is the latest value. With A=6 and B=3, A/B pushes 6 and 3, then
// DIVIDE leaves 2.
double BoostSpiritEvaluator::execute(int start, const double* values, double* stack) const {
    const int32_t* pc = code_.data() + start;
    double* top = stack;  // the next free place
    for (;;) {
        switch (*pc++) {
            case NEGATE:
                top[-1] = -top[-1];
                break;
            case ADD:
                --top;
                top[-1] += top[0];
                break;
            case SUBTRACT:
                --top;
                top[-1] -= top[0];
                break;
            case MULTIPLY:
                --top;
                top[-1] *= top[0];
                break;
            case DIVIDE:
                --top;
                // A zero divisor gives 0.5 whatever the numerator, even a missing one. A missing
                // divisor doesn't equal 0, so it takes the division and gives NaN.
                top[-1] = top[0] == 0 ? 0.5 : top[-1] / top[0];
                break;
            case MODULO:
                --top;
                // fmod keeps the sign of the left operand, so -7 % 3 is -1; a zero divisor gives
                // NaN, not 0.5.
                top[-1] = std::fmod(top[-1], top[0]);
                break;
            case PUSH_CONSTANT:
                *top++ = constants_[*pc++];
                break;
            case PUSH_VALUE:
                *top++ = values[*pc++];
                break;
            default:
                return top[-1];  // RETURN
        }
    }
}
