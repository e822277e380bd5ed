#pragma once
// The evaluator behind VariantExpression: the expressions compiled into the
// code of one stack machine over doubles, their field names bound to a VCF
// header, and the tables that fill a record's values.
//
// Code: 32-bit words, every expression's code ending with RETURN;
// PUSH_CONSTANT and PUSH_VALUE take the next word as an index into the
// constants and the values (one slot per distinct variable, shared by every
// expression that names it). a-b*c compiles to PUSH_VALUE a, PUSH_VALUE b,
// PUSH_VALUE c, MULTIPLY, SUBTRACT, RETURN.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/model/ExpressionAst.h"
#include "algo/model/VariantExpression.h"

class BoostSpiritEvaluator : public VariantExpression::Evaluator {
public:
    enum Opcode : int32_t { NEGATE, ADD, SUBTRACT, MULTIPLY, DIVIDE, MODULO, PUSH_CONSTANT, PUSH_VALUE, RETURN };
    // Texts nested deeper in parentheses, or whose code needs more stack
    // values, are refused ("Failed to compile expression "): the parser
    // recurses once per level, and the evaluation stack stays bounded (each
    // thread keeps one of stackNeed() values).
    static constexpr int kMaxParenthesisDepth = 1024;
    static constexpr int kStackSize = 4096;

    BoostSpiritEvaluator(const VCFHeader& header, const std::vector<std::string>& texts);

    bool evaluate(const VCFCache::Event& event, std::vector<double>& out) const override;
    bool evaluate(const VCFRecord& record, std::vector<double>& out) const override;

    // Runs the code from `start` with the record's values on `stack` (room
    // for stackNeed() values) and returns the value on top at RETURN.
    double execute(int start, const double* values, double* stack) const;

    const std::vector<int32_t>& code() const { return code_; }
    const std::vector<double>& constants() const { return constants_; }
    const std::vector<int>& starts() const { return starts_; }
    const std::map<ast::variable, int>& variables() const { return variables_; }
    // The most values any expression holds on the stack at once.
    int stackNeed() const { return stackNeed_; }

private:
    // One value of a bound field: its slot, and the list element it takes
    // (the sum of the list when it has no subscript).
    struct Target {
        int slot = 0;
        bool hasSubscript = false;
        uint32_t subscript = 0;
    };
    // The variables of one INFO field, or of one FORMAT field of one sample.
    struct Field {
        std::string name;
        std::string label;  // "INFO NAME" or "FORMAT NAME", for a refused value
        std::vector<Target> targets;
    };
    struct SampleFields {
        uint32_t sample = 0;
        std::vector<Field> fields;
    };

    void compile(const std::string& text);
    void compileTree(const std::string& text);
    void bind();
    // Sets the field's targets from its value list, the pieces of
    // [begin, end) between `separator`s. A piece that is no number throws
    // DataValueError naming `kind` (algo/DataReader.h).
    static void assign(const Field& field, const char* kind, const char* begin, const char* end, char separator,
                       double* values);
    static void assign(const Field& field, const char* kind, const std::vector<std::string>& list, double* values);
    static const Field* findField(const std::vector<Field>& fields, const char* key, int length);
    double* prepare(std::vector<double>& out, double*& stack) const;
    void run(const double* values, double* stack, std::vector<double>& out) const;

    const VCFHeader& header_;
    std::vector<int32_t> code_;
    std::vector<double> constants_;
    std::map<ast::variable, int> variables_;
    std::vector<int> starts_;
    int stackNeed_ = 0;
    // The name index, by where the values come from.
    std::vector<int> qualSlots_;
    std::vector<Field> infoFields_;
    std::vector<SampleFields> sampleFields_;  // by sample number
};
