#include "quolt/json.hpp"

#include <vector>

#include "quolt/errors.hpp"
#include "quolt/quoted.hpp"
#include "quolt/utf8.hpp"

namespace quolt::json {

namespace {

// nlohmann's messages read "[json.exception.parse_error.101] parse error at line 1, column 4:
// syntax error while parsing value - invalid literal; last read: 'tru'". People get
// "Invalid JSON at line 1, column 4: invalid literal": the library's tag, grammar state and the
// token it read last go.
std::string_view without_tag(std::string_view what) {
    if (auto tag_end = what.find("] ");
        what.starts_with("[json.exception.") && tag_end != what.npos)
        what.remove_prefix(tag_end + 2);
    return what;
}

std::string parse_message(std::string_view what) {
    what = without_tag(what);
    std::string where;
    constexpr std::string_view located = "parse error at ";
    constexpr std::string_view unlocated = "parse error: ";
    if (what.starts_with(located)) {
        what.remove_prefix(located.size());
        auto colon = what.find(": ");
        where = " at " + std::string(what.substr(0, colon));
        what = colon == what.npos ? std::string_view() : what.substr(colon + 2);
    } else if (what.starts_with(unlocated)) {
        what.remove_prefix(unlocated.size());
    }
    if (what.starts_with("syntax error while parsing ")) {
        if (auto dash = what.find(" - "); dash != what.npos) what.remove_prefix(dash + 3);
    }

    // The documents we parse hold keys, tokens and passwords: a message names the place, never the
    // bytes the parser read last.
    if (auto at = what.find("; last read: '"); at != what.npos) what = what.substr(0, at);
    const std::string detail = printable(what, 200);
    return "Invalid JSON" + where + (detail.empty() ? "" : ": " + detail);
}

std::string scalar(const Json& value, bool ascii) {
    return value.dump(-1, ' ', ascii, Json::error_handler_t::strict);
}

// One printer for both layouts. It keeps its own stack instead of recursing, so that a deeply
// nested document cannot exhaust the thread's stack.
std::string write(const Json& root, NonAscii non_ascii, const std::string_view* line_end) {
    const bool ascii = non_ascii == NonAscii::escape;
    struct Frame {
        const Json* node;
        Json::const_iterator next;
    };
    std::vector<Frame> stack;
    std::string out;

    auto new_line = [&] {
        out += *line_end;
        out.append(2 * stack.size(), ' ');
    };
    // Writes a scalar or an empty container whole; opens any other container.
    auto begin_value = [&](const Json& value) {
        if (value.is_structured() && !value.empty()) {
            out += value.is_object() ? '{' : '[';
            stack.push_back({&value, value.cbegin()});
        } else if (value.is_object()) {
            out += "{}";
        } else if (value.is_array()) {
            out += "[]";
        } else {
            out += scalar(value, ascii);
        }
    };

    try {
        begin_value(root);
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next == frame.node->cend()) {
                char closer = frame.node->is_object() ? '}' : ']';
                stack.pop_back();
                if (line_end) new_line();
                out += closer;
                continue;
            }
            if (frame.next != frame.node->cbegin()) out += line_end ? "," : ", ";
            if (line_end) new_line();
            if (frame.node->is_object()) {
                out += scalar(Json(frame.next.key()), ascii);
                out += ": ";
            }
            const Json& child = *frame.next;
            ++frame.next;
            begin_value(child);  // may grow the stack: `frame` is not used after this
        }
    } catch (const Json::exception& e) {
        // A text that is not UTF-8 cannot be written as JSON.
        throw ValidationError("Cannot write JSON: " + printable(without_tag(e.what()), 200));
    }
    return out;
}

// The library's own document builder, with the depth of arrays and objects counted on the way
// in: whatever later walks or copies a parsed value may recurse, so a document nested deeper than
// any of our formats is refused here, for every caller, before it is built.
class DepthLimitedBuilder {
  public:
    explicit DepthLimitedBuilder(Json& root) : builder_(root) {}

    bool null() { return builder_.null(); }
    bool boolean(bool value) { return builder_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return builder_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return builder_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return builder_.number_float(value, text);
    }
    bool string(Json::string_t& value) { return builder_.string(value); }
    bool binary(Json::binary_t& value) { return builder_.binary(value); }
    bool key(Json::string_t& value) { return builder_.key(value); }
    bool start_object(std::size_t size) { return enter() && builder_.start_object(size); }
    bool end_object() { return leave() && builder_.end_object(); }
    bool start_array(std::size_t size) { return enter() && builder_.start_array(size); }
    bool end_array() { return leave() && builder_.end_array(); }
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return builder_.parse_error(position, token, error);
    }

  private:
    bool enter() {
        if (++depth_ > max_depth)
            throw ValidationError("Invalid JSON: nested deeper than " + std::to_string(max_depth) +
                                  " levels");
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> builder_;
    std::size_t depth_ = 0;
};

}  // namespace

Json parse(std::string_view text, Bom bom) {
    using utf8::byte_order_mark;
    if (bom == Bom::allow && text.starts_with(byte_order_mark))
        text.remove_prefix(byte_order_mark.size());
    // The library would skip a mark silently; at most the one a format allows is taken.
    if (text.starts_with(byte_order_mark))
        throw ValidationError("Unexpected byte-order mark at the start of the JSON text");
    Json value;
    DepthLimitedBuilder builder(value);
    try {
        Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const Json::exception& e) {
        // Syntax errors, and numbers too large for a double (out_of_range.406).
        throw ValidationError(parse_message(e.what()));
    }
    return value;
}

std::string compact(const Json& value, NonAscii non_ascii) {
    return write(value, non_ascii, nullptr);
}

std::string indented(const Json& value, NonAscii non_ascii, std::string_view line_end) {
    return write(value, non_ascii, &line_end);
}

}  // namespace quolt::json
