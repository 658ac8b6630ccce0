/*
 * Expands the option list `KELVARIN_CLI_OPTIONS` twice, once into a setter per option and once
 * into a constant table that pairs each option's texts with its setter. `option_rows` turns that
 * table into the rows the parsers read, in the same order. While parsing, `value_problem` judges
 * single values; afterwards `read_args` walks the rows, picks the given text or the default and
 * lets each setter convert and store it. `parse_decimal` serves both steps, so a number accepted
 * in the first also converts in the second.
 */
#include "cli/option_table.hpp"

#include <fmt/format.h>

#include <cassert>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>

namespace kelvarin::cli {

namespace {

// ---- values ------------------------------------------------------------------------------------

std::string option_name(std::string_view field) {
  // "result_count" becomes "--result-count".
  std::string name = "--";
  for (char c : field)
    name.push_back(c == '_' ? '-' : c);
  return name;
}

// Changes only the letters a to z, whatever the locale, and keeps underscores: "result_count"
// becomes "RESULT_COUNT".
std::string upper_name(std::string_view field) {
  std::string name;
  for (char c : field)
    name.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  return name;
}

// Reached from a setter when the option was not given and its row has no default either.
Error missing_required(std::string_view field) {
  return Error::format("the following required argument was not provided: {}", field);
}

// ---- setters -----------------------------------------------------------------------------------

// One assigner per kind of field; each option's setter below is a one-line call of its kind's
// assigner, so the table costs a small function per option and no template per option.

using Text = std::optional<std::string_view>;

// Only the presence of the text counts; its content is ignored. `read_args` therefore must not
// pass a default for a switch.
Status assign_switch(bool& out, std::string_view /*field*/, Text text) {
  out = text.has_value();
  return {};
}

Status assign_text(std::string& out, std::string_view field, Text text) {
  if (!text) return missing_required(field);
  out = std::string(*text);
  return {};
}

// Resets the field when there is no text, so the result does not depend on what `out` held before.
Status assign_opt_text(std::optional<std::string>& out, std::string_view /*field*/, Text text) {
  if (text) {
    out = std::string(*text);
  } else {
    out.reset();
  }
  return {};
}

Status assign_number(std::uint64_t& out, std::string_view field, Text text) {
  if (!text) return missing_required(field);
  KELVARIN_ASSIGN_OR_RETURN(out, parse_decimal(*text));
  return {};
}

Status assign_count(std::size_t& out, std::string_view field, Text text) {
  std::uint64_t value = 0;
  KELVARIN_TRY_STATUS(assign_number(value, field, text));
  // Matters only where `size_t` is narrower than 64 bits. With 32 bits, 4294967296 passes
  // `parse_decimal` but is refused here instead of being cut to 0. Dereferencing `text` is fine
  // because `assign_number` has already refused an absent one.
  if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t)) {
    if (value > std::numeric_limits<std::size_t>::max()) {
      return Error::format("{}: '{}' is too large", option_name(field), *text);
    }
  }
  out = static_cast<std::size_t>(value);
  return {};
}

Status assign_opt_number(std::optional<std::uint64_t>& out, std::string_view field, Text text) {
  if (!text) {
    out.reset();
    return {};
  }
  // Converts into a local first, so `out` changes only after the number was read successfully.
  std::uint64_t value = 0;
  KELVARIN_TRY_STATUS(assign_number(value, field, text));
  out = value;
  return {};
}

// Matches the whole text against the names of the enum and leaves `out` untouched when none fits.
template <typename E>
Status assign_choice(E& out, std::string_view field, Text text) {
  if (!text) return missing_required(field);
  const std::optional<E> value = value_from_name<E>(*text);
  if (!value) return Error::format("{}: invalid value '{}'", option_name(field), *text);
  out = *value;
  return {};
}

template <typename E>
Status assign_opt_choice(std::optional<E>& out, std::string_view field, Text text) {
  if (!text) {
    out.reset();
    return {};
  }
  // Absence was handled above, so the "required" error of `assign_choice` cannot occur from here.
  E value{};
  KELVARIN_TRY_STATUS(assign_choice(value, field, text));
  out = value;
  return {};
}

// The setter macro pastes the option's kind onto this prefix to choose an assigner. Only the two
// choice kinds use `T`. A new `Kind` needs a line here as well, or the setters of its options will
// not compile.
#define KELVARIN_CLI_ASSIGN_Switch(T) assign_switch
#define KELVARIN_CLI_ASSIGN_Path(T) assign_text
#define KELVARIN_CLI_ASSIGN_Text(T) assign_text
#define KELVARIN_CLI_ASSIGN_OptText(T) assign_opt_text
#define KELVARIN_CLI_ASSIGN_Count(T) assign_count
#define KELVARIN_CLI_ASSIGN_Number(T) assign_number
#define KELVARIN_CLI_ASSIGN_OptNumber(T) assign_opt_number
#define KELVARIN_CLI_ASSIGN_Choice(T) assign_choice<T>
#define KELVARIN_CLI_ASSIGN_OptChoice(T) assign_opt_choice<T>

// Makes one function per option with the signature of `Setter`, so that the table can hold its
// address. `#field` supplies the name for error texts from the same token that selects the member
// of `Args`, so the two cannot drift apart.
#define KELVARIN_CLI_SETTER_(field, kind, T, def, vis, alias, help) \
  Status set_##field(Args& args, Text text) {                       \
    return KELVARIN_CLI_ASSIGN_##kind(T)(args.field, #field, text); \
  }
KELVARIN_CLI_OPTIONS(KELVARIN_CLI_SETTER_)
#undef KELVARIN_CLI_SETTER_

// ---- the table ---------------------------------------------------------------------------------

// A default as the table writes it: false for a switch, nullptr for "absent", a text, or a number.
struct DefaultValue {
  enum class Form : std::uint8_t { None, Text, Number };
  Form form = Form::None;
  std::string_view text;
  std::uint64_t number = 0;
};

constexpr DefaultValue default_of(std::nullptr_t) {
  return {};
}
// The value itself is ignored: a switch starts as not given, whichever literal the table writes.
constexpr DefaultValue default_of(bool) {
  return {};
}
// A string literal selects this overload and not the `bool` one, because turning an array into a
// pointer ranks above converting a pointer to `bool`.
constexpr DefaultValue default_of(const char* text) {
  return {DefaultValue::Form::Text, text, 0};
}
// The default must not be negative: the cast would turn -1 into 18446744073709551615.
constexpr DefaultValue default_of(int number) {
  return {DefaultValue::Form::Number, {}, static_cast<std::uint64_t>(number)};
}

using ChoiceNames = std::vector<std::string_view> (*)();

// Gives an empty list for a type that is not an enum, which `value_problem` reads as "no fixed
// choices". The `if constexpr` keeps `possible_values` from being instantiated for such types.
template <typename T>
std::vector<std::string_view> choice_names() {
  std::vector<std::string_view> names;
  if constexpr (std::is_enum_v<T>) {
    for (const auto& v : possible_values<T>())
      names.push_back(v.name);
  }
  return names;
}

// One row as the X-macro writes it; `option_rows` derives the texts the parser needs.
struct OptionSpec {
  std::string_view field;
  Kind kind;
  DefaultValue default_value;
  Visibility visibility;
  std::string_view alias;
  std::string_view help;
  // A function instead of a finished list, so that the table can be constant; `option_rows` calls
  // it when it builds the rows.
  ChoiceNames choices;
  Setter set;
};

#define KELVARIN_CLI_SPEC_(field, kind, T, def, vis, alias, help)  \
  OptionSpec{#field, Kind::kind, default_of(def), Visibility::vis, \
             alias,  help,       choice_names<T>, set_##field},
// The order of this array is the order of the rows, and so the meaning of every index into a
// `given` vector.
constexpr OptionSpec kOptionSpecs[] = {KELVARIN_CLI_OPTIONS(KELVARIN_CLI_SPEC_)};
#undef KELVARIN_CLI_SPEC_

// Defaults become text so that they pass through the same setters as typed values: the number 10
// is stored as "10".
std::optional<std::string> default_text(const DefaultValue& value) {
  switch (value.form) {
    case DefaultValue::Form::None:
      return std::nullopt;
    case DefaultValue::Form::Text:
      return std::string(value.text);
    case DefaultValue::Form::Number:
      // Rendered once, when the table is built, and then converted like a typed value.
      return fmt::format("{}", value.number);
  }
  return std::nullopt;
}

bool is_decimal_kind(Kind kind) {
  return kind == Kind::Count || kind == Kind::Number || kind == Kind::OptNumber;
}

std::string join(const std::vector<std::string_view>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Written by hand and not derived from any table, so a change to the command words or providers in
// cli/rewrite.cpp needs a matching edit here. The words "info" and "setup", which are also
// accepted there, are not listed.
constexpr std::string_view kAfterHelp =
    "Project commands:\n"
    "  kelvarin status [PATH]                  Show local index state; does not scan\n"
    "  kelvarin review [PATH]                  Run project lint checks\n"
    "  kelvarin analyze [PATH]                 Analyze project structure\n"
    "  kelvarin index [PATH] [--redacted]     Build or refresh the project index\n"
    "  kelvarin query <TEXT> [PATH] [--count N]\n"
    "  kelvarin context <TEXT> [PATH]          Prepare context for an LLM\n"
    "  kelvarin recall <TEXT> [PATH] [--count N]\n"
    "  kelvarin recall serve [PATH]            Serve recall requests over stdin/stdout\n"
    "  kelvarin inspect-index <PATH> [--view VIEW]\n"
    "  kelvarin session promote <ID> [--provider PROVIDER] [--root PATH]\n"
    "  kelvarin session replay <ID> [--provider PROVIDER] [--root PATH]\n"
    "  kelvarin export graph <FORMAT> [PATH] [--output FILE] [--level LEVEL]\n"
    "  kelvarin export ontology [PATH] [--output FILE]\n"
    "\n"
    "Provider commands:\n"
    "  kelvarin install <provider> [PATH]\n"
    "  kelvarin serve <provider> [PATH]\n"
    "  kelvarin verify <provider> [PATH]\n"
    "  kelvarin uninstall <provider> [PATH]\n"
    "  kelvarin hook <provider> <event> [PATH]\n"
    "  kelvarin statusline <claude|codex> [PATH]\n"
    "\n"
    "Provider options: --provider-config, --provider-settings, --provider-skills-dir,\n"
    "--provider-hooks-dir, --provider-plugin-dir, --force-skill, --timeout.\n"
    "Uninstall is supported for: claude, codex. Providers: claude, codex, gemini, agy, dovi, "
    "openclaw, hermes, jix-runtime.";

}  // namespace

// The rows are built on the first call and never changed afterwards. Callers may therefore keep
// references and string views into them, as the CLI11 validators and the name maps do.
const std::vector<OptionRow>& option_rows() {
  static const std::vector<OptionRow> rows = [] {
    std::vector<OptionRow> out;
    out.reserve(std::size(kOptionSpecs));
    for (const OptionSpec& spec : kOptionSpecs) {
      // The empty `long_name` of a `Path` row keeps the positional folder out of `parse_plain`'s
      // name map. An alias is written like a field name and gets its dashes here.
      out.push_back(OptionRow{
          .field = std::string(spec.field),
          .kind = spec.kind,
          .long_name = spec.kind == Kind::Path ? std::string() : option_name(spec.field),
          .value_name = upper_name(spec.field),
          .default_text = default_text(spec.default_value),
          .help = std::string(spec.help),
          .visibility = spec.visibility,
          .alias = spec.alias.empty() ? std::string() : option_name(spec.alias),
          .choices = spec.choices(),
          .set = spec.set,
      });
    }
    return out;
  }();
  return rows;
}

std::string_view about_text() {
  return "CLI arguments for the kelvarin binary";
}

std::string_view after_help_text() {
  return kAfterHelp;
}

std::string version_text() {
  return fmt::format("kelvarin {}", KELVARIN_VERSION);
}

Result<std::uint64_t> parse_decimal(std::string_view text) {
  std::string_view digits = text;
  // Drops a single plus sign. "+5" gives 5, while "++5" fails on the second plus and "+" alone
  // fails as empty.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error::format("'{}' is not a decimal number", text);
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return Error::format("'{}' is not a decimal number (digits 0-9, optionally after '+')", text);
    }
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With `value`
    // 1844674407370955161, the digit 5 gives exactly the largest number and passes; the digit 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (value > (kMax - d) / 10) {
      return Error::format("'{}' is too large (the largest value is {})", text, kMax);
    }
    value = value * 10 + d;
  }
  return value;
}

// Decimal kinds are judged by trying the conversion, and rows with choices by an exact comparison.
// Any value is accepted for the remaining rows, an empty one included.
std::string value_problem(const OptionRow& row, std::string_view value) {
  if (is_decimal_kind(row.kind)) {
    Result<std::uint64_t> parsed = parse_decimal(value);
    return parsed.ok() ? std::string() : parsed.error().message();
  }
  if (row.choices.empty()) return {};
  for (std::string_view choice : row.choices) {
    if (choice == value) return {};
  }
  return fmt::format("invalid value '{}'; possible values: {}", value, join(row.choices, ", "));
}

Result<Args> read_args(const std::vector<std::optional<std::string>>& given) {
  const std::vector<OptionRow>& rows = option_rows();
  // The loop below indexes `given` by row, so a vector of another length would be read wrongly.
  // The assertion is gone in builds with `NDEBUG`.
  assert(given.size() == rows.size());
  Args args;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::optional<std::string_view> text;
    // A given text wins over the default. Switches never fall back to a default, because their
    // setter would take its mere presence as "given".
    if (given[i]) {
      text = *given[i];
    } else if (rows[i].kind != Kind::Switch && rows[i].default_text) {
      text = *rows[i].default_text;
    }
    // Runs for every row, even without a text, since only the setter knows whether absence is an
    // error. The first error ends the reading and the partly filled record is dropped.
    KELVARIN_TRY_STATUS(rows[i].set(args, text));
    // Once stored, a typed path and the default path look alike, so whether the user gave one is
    // recorded separately.
    if (rows[i].field == "tier0_index_out") args.tier0_index_out_given = given[i].has_value();
  }
  return args;
}

}  // namespace kelvarin::cli
