// Writes the TextMate grammar the editor extension colours programs with:
// one rule for each category of the table of meaning, holding that
// category's characters, and the reading the engine gives quoted text and
// macro definitions. Nothing in the grammar names a character by hand.
// Usage: textmate_grammar OUT.json
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/commands.h"

namespace {

using namespace duostack;

// JSON text, built by hand: a string, an object and an array, indented.
std::string String(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", byte);
            out += buffer;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

using TFields = std::vector<std::pair<std::string, std::string>>;

std::string Indented(const std::string& json) {
    std::string out;
    for (const char c : json) {
        out += c;
        if (c == '\n') out += "  ";
    }
    return out;
}

std::string Object(const TFields& fields) {
    std::string out = "{";
    for (size_t i = 0; i < fields.size(); ++i) {
        out += i == 0 ? "\n  " : ",\n  ";
        out += String(fields[i].first) + ": " + Indented(fields[i].second);
    }
    return out + "\n}";
}

std::string Array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        out += i == 0 ? "\n  " : ",\n  ";
        out += Indented(items[i]);
    }
    return out + "\n]";
}

// A character as a regular expression matches it, outside a class and
// inside one: only what has a meaning there is escaped (an escaped letter
// or "<" means something else in some engines).
std::string Escaped(char c, std::string_view special) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
        return buffer;
    }
    if (special.find(c) != std::string_view::npos) return std::string("\\") + c;
    return std::string(1, c);
}
std::string Literal(char c) { return Escaped(c, "\\^$.|?*+()[]{}"); }
std::string ClassMember(char c) { return Escaped(c, "\\[]^-&"); }

// Each category's colour, as the scope names themes know.
std::string ScopeOf(TCategory category) {
    switch (category) {
        case TCategory::None: return "";
        case TCategory::Push: return "constant.language.push";
        case TCategory::Move: return "keyword.other.move";
        case TCategory::Top: return "keyword.operator.top";
        case TCategory::Pair: return "keyword.operator.pair";
        case TCategory::Count: return "keyword.other.count";
        case TCategory::Jump: return "keyword.control.jump";
        case TCategory::Skip: return "keyword.control.skip";
        case TCategory::Write: return "support.function.write";
        case TCategory::Read: return "support.function.read";
        case TCategory::Define: return "storage.type.define";
        case TCategory::Quote: return "punctuation.definition.string";
        case TCategory::Mode: return "keyword.other.mode";
        case TCategory::Copy: return "keyword.other.copy";
    }
    return "";
}

std::string Scope(const std::string& name) { return String(name + ".duostack"); }

std::string Captures(const std::vector<std::pair<int, std::string>>& groups) {
    TFields fields;
    for (const auto& [group, scope] : groups) {
        fields.emplace_back(std::to_string(group), Object({{"name", Scope(scope)}}));
    }
    return Object(fields);
}

std::string Include(const std::string& rule) { return Object({{"include", String("#" + rule)}}); }

char CharacterOf(TOp op) { return CommandInfo(op).character; }

std::string Grammar() {
    const std::string open = Literal(CharacterOf(TOp::Define));
    const std::string close = Literal(CharacterOf(TOp::EndDefine));
    const std::string quote = Literal(CharacterOf(TOp::Quote));
    const std::string braces =
        ClassMember(CharacterOf(TOp::Define)) + ClassMember(CharacterOf(TOp::EndDefine));
    const std::string define = ScopeOf(TCategory::Define);
    const std::string name = "entity.name.function.macro";

    // One rule per category, in the table's order; "_" has its own.
    std::vector<std::string> commands;
    for (size_t i = 0; i < std::size(kCommands);) {
        const TCategory category = kCommands[i].category;
        std::string characters;
        for (; i < std::size(kCommands) && kCommands[i].category == category; ++i) {
            characters += ClassMember(kCommands[i].character);
        }
        commands.push_back(Object({{"match", String("[" + characters + "]")},
                                   {"name", Scope(ScopeOf(category))}}));
    }
    commands.push_back(Object({{"match", String(Literal(kRawCharacter))},
                               {"name", Scope("keyword.other.raw")}}));

    // Quoted text: at the top it runs to the next quote, across lines. In a
    // body the brace count decides where the body ends, so the text ends at
    // a brace too (the engine's scan for "}" counts braces in text alike).
    auto quoted = [&](const std::string& end) {
        return Object({{"begin", String(quote)},
                       {"end", String(end)},
                       {"name", Scope("string.quoted.double")},
                       {"beginCaptures", Captures({{0, ScopeOf(TCategory::Quote) + ".begin"}})},
                       {"endCaptures", Captures({{0, ScopeOf(TCategory::Quote) + ".end"}})}});
    };

    // A definition: the character after the opening brace names the macro,
    // and the body runs to the partner brace, counting braces. A brace as
    // the name opens a level of its own (it needs one more closing brace);
    // a closing brace right after the opening one is the name and the end.
    const TFields definitionEnd = {{"end", String(close)},
                                   {"endCaptures", Captures({{0, define}})},
                                   {"name", Scope("meta.definition.macro")}};
    auto definition = [&](const std::string& begin,
                          std::vector<std::pair<int, std::string>> captures,
                          std::vector<std::string> patterns) {
        TFields fields = {{"begin", String(begin)}, {"beginCaptures", Captures(captures)}};
        fields.insert(fields.end(), definitionEnd.begin(), definitionEnd.end());
        fields.emplace_back("patterns", Array(patterns));
        return Object(fields);
    };
    const std::vector<std::string> definitions = {
        Object({{"match", String("(" + open + ")(" + close + ")")},
                {"captures", Captures({{1, define}, {2, name}})},
                {"name", Scope("meta.definition.macro")}}),
        definition("(" + open + ")(?=" + open + ")", {{1, define}},
                   {Object({{"begin", String("\\G(" + open + ")")},
                            {"beginCaptures", Captures({{1, name}})},
                            {"end", String(close)},
                            {"endCaptures", Captures({{0, define}})},
                            {"patterns", Array({Include("body")})}}),
                    Include("body")}),
        definition("(" + open + ")([^" + braces + "])", {{1, define}, {2, name}},
                   {Include("body")}),
        // The name on the next line: the body is still read, unnamed.
        definition("(" + open + ")$", {{1, define}}, {Include("body")}),
    };

    TFields repository = {
        {"script-line", Object({{"match", String("\\A#!.*$")},
                                {"name", Scope("comment.line.number-sign.shebang")}})},
        {"code", Object({{"patterns", Array({Include("quote"), Include("definition"),
                                             Include("commands")})}})},
        {"body", Object({{"patterns", Array({Include("body-quote"), Include("definition"),
                                             Include("commands")})}})},
        {"quote", quoted(quote)},
        {"body-quote", quoted(quote + "|(?=[" + braces + "])")},
        {"definition", Object({{"patterns", Array(definitions)}})},
        {"commands", Object({{"patterns", Array(commands)}})},
    };
    return Object({{"name", String("duostack")},
                   {"scopeName", String("source.duostack")},
                   {"comment", String("Generated by tools/textmate_grammar.cpp from the engine's "
                                      "table of meaning: do not edit.")},
                   {"patterns", Array({Include("script-line"), Include("code")})},
                   {"repository", Object(repository)}}) +
           "\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: textmate_grammar OUT.json\n");
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary);
    out << Grammar();
    return out.good() ? 0 : 1;
}
