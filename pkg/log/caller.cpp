// Qualified function names from compiler signatures, e.g.
// "void gateway::commands::GatewayHandlers::SpecialAnn(ReceiveBuffer)" gives
// "gateway::commands::GatewayHandlers::SpecialAnn". Return types, parameter
// lists, qualifiers after them and template argument notes go; scopes stay,
// so a lambda reads "ns::Lam::<lambda>" and an operator "ns::X::operator()".
#include <string>
#include <string_view>

#include "pkg/log/logger.h"

namespace logging {
namespace {

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The position just past the group that opens at s[open], or npos.
size_t SkipGroup(std::string_view s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '(' || c == '<' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == '>' || c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// The length of the operator name that starts at s[i] ("operator()",
// "operator<<=", "operator new[]", "operator bool"), or 0 when none does.
size_t OperatorLength(std::string_view s, size_t i) {
  constexpr std::string_view kWord = "operator";
  if (s.substr(i, kWord.size()) != kWord) return 0;
  if (i > 0 && IsWordChar(s[i - 1])) return 0;
  size_t j = i + kWord.size();
  if (j < s.size() && IsWordChar(s[j])) return 0;  // "operators" is a plain name
  if (s.substr(j, 2) == "()" || s.substr(j, 2) == "[]") return j + 2 - i;
  constexpr std::string_view kSymbols = "+-*/%^&|~!=<>,";
  if (j < s.size() && kSymbols.find(s[j]) != std::string_view::npos) {
    while (j < s.size() && kSymbols.find(s[j]) != std::string_view::npos) ++j;
    return j - i;
  }
  // new, delete, a conversion type, a literal suffix: up to the parameter list.
  while (j < s.size() && s[j] != '(') {
    if (s[j] == '<') {
      const size_t end = SkipGroup(s, j);
      if (end == std::string_view::npos) break;
      j = end;
    } else {
      ++j;
    }
  }
  return j - i;
}

std::string NameOf(std::string_view s) {
  std::string name;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (const size_t op = OperatorLength(s, i); op > 0) {
      name.append(s.substr(i, op));
      i += op;
      continue;
    }
    if (c == ' ') {  // what came before was a return type or a specifier
      name.clear();
      ++i;
      continue;
    }
    if (c == '(') {
      const size_t end = SkipGroup(s, i);
      if (end == std::string_view::npos) return name;
      if (name.empty()) {
        // A declarator in parentheses, as in "void (* ns::F())(int)".
        return NameOf(s.substr(i + 1, end - i - 2));
      }
      if (s.substr(end, 2) != "::") return name;  // the parameter list
      i = end;                                    // "Fn()::<lambda()>": a scope
      continue;
    }
    if (c == '<' || c == '[' || c == '{') {
      const size_t end = SkipGroup(s, i);
      if (end == std::string_view::npos) return name;
      std::string_view group = s.substr(i, end - i);
      if (group.starts_with("<lambda")) group = "<lambda>";
      name.append(group);
      i = end;
      continue;
    }
    name += c;
    ++i;
  }
  return name;
}

}  // namespace

std::string QualifiedFunctionName(std::string_view signature) {
  // Template arguments come last, as " [with T = int; ...]".
  if (signature.ends_with(']')) {
    if (const size_t with = signature.rfind(" [with "); with != std::string_view::npos) {
      signature = signature.substr(0, with);
    }
  }
  return NameOf(signature);
}

}  // namespace logging
