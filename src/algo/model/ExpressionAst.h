#pragma once
// Syntax trees of feature expressions (VariantExpression.h), as the parser
// builds them and the compiler reads them.
#include <boost/optional.hpp>
#include <boost/variant/recursive_variant.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace ast {

struct nil {};

// A field reference NAME<sample>[subscript]; QUAL is one too.
struct variable {
    std::string name;
    boost::optional<uint32_t> sample;
    boost::optional<uint32_t> subscript;
};

// The order of the variable table, which is also the order in which names
// are checked against the header: variables without a sample first, then by
// sample; then by name (bytes); then by subscript, none first.
bool operator<(const variable& a, const variable& b);

enum optoken { tok_plus, tok_minus, tok_times, tok_divide, tok_percent, tok_positive, tok_negative };

struct unary;
struct expression;

using atom =
    boost::variant<nil, double, variable, boost::recursive_wrapper<unary>, boost::recursive_wrapper<expression>>;

struct unary {
    optoken op = tok_positive;
    atom operand;
};

struct step {
    optoken op = tok_plus;
    atom operand;
};

// first, then each step's operator applied with its operand, left to right.
struct expression {
    atom first;
    std::vector<step> rest;
};

// Parses one ASCII text. Throws std::runtime_error: "Failed to parse
// expression " + text when it does not match or leaves anything but white
// space over; "boost::spirit::qi::expectation_failure" when it stops after
// "(", "<", "[" or an operator without what must follow.
// The parser recurses through a dozen frames per parenthesis, about 1.5 KB
// of stack per level in an optimised build and several times that with the
// sanitizers.
expression parse(const std::string& text);

// The deepest nesting of parentheses in the text, counted without parsing.
int parenthesisDepth(const std::string& text);

}  // namespace ast
