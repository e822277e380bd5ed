// The parser of feature expressions. Spirit's templates are expanded here
// only, so that nothing else pays their compile time.
#include <pthread.h>
#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/spirit/include/qi.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>

#include "algo/model/ExpressionAst.h"

BOOST_FUSION_ADAPT_STRUCT(ast::variable, name, sample, subscript)
BOOST_FUSION_ADAPT_STRUCT(ast::unary, op, operand)
BOOST_FUSION_ADAPT_STRUCT(ast::step, op, operand)
BOOST_FUSION_ADAPT_STRUCT(ast::expression, first, rest)

namespace ast {

bool operator<(const variable& a, const variable& b) {
    // boost::optional orders an empty value before any set one.
    return std::tie(a.sample, a.name, a.subscript) < std::tie(b.sample, b.name, b.subscript);
}

namespace {

namespace qi = boost::spirit::qi;
namespace ascii = boost::spirit::ascii;

// A number is tried before a field, so a name that begins with "nan" or
// "inf" (any case) reads as a number with text left over and fails, and a
// sign directly before digits belongs to the number (2*-3). The expectation
// operator '>' marks the commit points: once "(", "<", "[" or an operator
// has matched, what follows must match or parsing stops with an
// expectation failure.
template <typename Iterator>
struct expression_grammar : qi::grammar<Iterator, expression(), ascii::space_type> {
    expression_grammar() : expression_grammar::base_type(top_rule) {
        using qi::lit;
        sum_ops.add("+", tok_plus)("-", tok_minus);
        product_ops.add("*", tok_times)("/", tok_divide)("%", tok_percent);
        sign_ops.add("+", tok_positive)("-", tok_negative);

        top_rule = sum_rule.alias();
        sum_rule = product_rule >> *(sum_ops > product_rule);
        product_rule = signed_rule >> *(product_ops > signed_rule);
        signed_rule = atom_rule | unary_rule;
        unary_rule = sign_ops > atom_rule;
        atom_rule = qi::double_ | field_rule | (lit('(') > top_rule > lit(')'));
        field_rule = name_rule >> -(lit('<') > qi::uint_ > lit('>')) >> -(lit('[') > qi::uint_ > lit(']'));
        name_rule = qi::lexeme[(ascii::alpha | ascii::char_('_')) >> *(ascii::alnum | ascii::char_('_'))];
    }

    qi::symbols<char, optoken> sum_ops, product_ops, sign_ops;
    qi::rule<Iterator, expression(), ascii::space_type> top_rule, sum_rule, product_rule;
    qi::rule<Iterator, atom(), ascii::space_type> signed_rule, atom_rule;
    qi::rule<Iterator, unary(), ascii::space_type> unary_rule;
    qi::rule<Iterator, variable(), ascii::space_type> field_rule;
    qi::rule<Iterator, std::string(), ascii::space_type> name_rule;
};

expression parseHere(const std::string& text) {
    const std::runtime_error failed("Failed to parse expression " + text);
    // Spirit's ASCII character classes assert on other bytes.
    for (unsigned char c : text)
        if (c > 127) throw failed;
    using Iterator = std::string::const_iterator;
    const expression_grammar<Iterator> grammar;
    expression result;
    Iterator first = text.begin();
    bool matched;
    try {
        matched = qi::phrase_parse(first, text.end(), grammar, ascii::space, result);
    } catch (const qi::expectation_failure<Iterator>& e) {
        // The library's exception keeps iterators into `text`; callers get
        // its message without them.
        throw std::runtime_error(e.what());
    }
    if (!matched || first != text.end()) throw failed;
    return result;
}

int nesting(const std::string& text) {
    int depth = 0, deepest = 0;
    for (char c : text) {
        if (c == '(') deepest = std::max(deepest, ++depth);
        if (c == ')') --depth;
    }
    return deepest;
}

}  // namespace

int parenthesisDepth(const std::string& text) { return nesting(text); }

expression parse(const std::string& text) { return parseHere(text); }

}  // namespace ast
