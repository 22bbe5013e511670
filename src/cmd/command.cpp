#include "cmd/command.hpp"

#include "lib/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

namespace cmd {

namespace {

// Without a space, find gives npos and substr returns the whole text, so "help [command]" gives
// "help" and "list" stays "list".
std::string first_word(const std::string& text) {
  return text.substr(0, text.find(' '));
}

std::string trim_trailing_space(std::string text) {
  // The cast to unsigned char matters: isspace is undefined for negative char values, which bytes
  // outside ASCII can have.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
    text.pop_back();
  }
  return text;
}

std::string lower(std::string text) {
  for (auto& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// Levenshtein distance kept in a single row: row[j] is the cost of turning the part of a read so
// far into the first j characters of b. For "ab" against "b" the row goes from [0,1] to [1,1] to
// [2,1], so the result is 1. Swapping two neighbouring letters counts as two edits.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is the diagonal value for the next column, so it has to be saved before it
      // is overwritten.
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The text begins with its own blank line so callers can append it directly to an error message;
// with no close names it is empty and the message stays as it was.
std::string suggestion_text(const Command& command, const std::string& typed) {
  auto names = suggestions_for(command, typed);
  if (names.empty()) {
    return {};
  }
  std::string text = "\n\nDid you mean this?\n";
  for (const auto& name : names) {
    text += "\t" + name + "\n";
  }
  return text;
}

// Flag lines laid out as the parser lays them out: names, value type, usage aligned in one
// column, and the default when it is not the zero value.
std::string flag_usages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  // Lines are collected before they are printed because the column width is known only once the
  // longest left part has been seen.
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t width = 0;
  for (const Flag* flag : flags) {
    if (flag->visibility == Visibility::hidden) {
      continue;
    }
    // Six spaces stand in for "  -h, " when there is no shorthand, so the long names line up.
    std::string left = flag->shorthand != 0
                           ? fmt::format("  -{}, --{}", flag->shorthand, flag->name)
                           : "      --" + flag->name;
    if (auto type = type_name(flag->type()); !type.empty()) {
      left += " " + type;
    }
    std::string right = flag->usage;
    if (!is_zero_default(*flag)) {
      right += flag->type() == FlagType::text ? fmt::format(" (default \"{}\")", flag->default_text)
                                              : fmt::format(" (default {})", flag->default_text);
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (const auto& [left, right] : lines) {
    // At least three spaces separate the columns. With "      --config string" (21 characters) as
    // the widest entry, "  -h, --help" (12) is followed by 21 - 12 + 3 = 12 spaces.
    out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

// Accepts exactly these spellings; anything else, such as "yes" or "tRUE", gives nullopt and
// becomes the caller's error.
std::optional<bool> parse_bool(const std::string& text) {
  static const std::map<std::string, bool> k_values = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}};
  auto it = k_values.find(text);
  return it == k_values.end() ? std::nullopt : std::optional<bool>(it->second);
}

std::string flag_label(const Flag& flag) {
  return flag.shorthand != 0 ? fmt::format("-{}, --{}", flag.shorthand, flag.name)
                             : "--" + flag.name;
}

// Converts the value to the type of the bound variable and writes it there. The flag itself can be
// const because only the pointed-to variable changes, and a value that fails to parse leaves that
// variable untouched.
lib::Status set_flag(const Flag& flag, const std::string& value) {
  return std::visit(
      [&](auto* target) -> lib::Status {
        using T = std::remove_pointer_t<decltype(target)>;
        // Each branch assigns a different type, so the choice has to be made at compile time; a
        // plain if would not build for all three pointer types.
        if constexpr (std::is_same_v<T, std::string>) {
          *target = value;
        } else if constexpr (std::is_same_v<T, bool>) {
          auto parsed = parse_bool(value);
          if (!parsed) {
            return lib::Error(fmt::format(
                "invalid argument \"{}\" for \"{}\" flag: strconv.ParseBool: parsing \"{}\": "
                "invalid syntax",
                value, flag_label(flag), value));
          }
          *target = *parsed;
        } else {
          std::size_t used = 0;
          long long parsed = 0;
          try {
            // Base 0 lets the prefix choose the base: "0x10" is 16, "010" is 8 and "10" is 10.
            parsed = std::stoll(value, &used, 0);
          } catch (const std::exception&) {
            used = 0;
          }
          // The whole text must be used up: "12abc" stops after 2 of 5 characters and is refused.
          // Values that make stoll throw, overflow included, arrive with used at 0 and are refused
          // too. The empty text needs its own test because its size is also 0.
          if (used != value.size() || value.empty()) {
            return lib::Error(
                fmt::format("invalid argument \"{}\" for \"{}\" flag: strconv.ParseInt: parsing "
                            "\"{}\": invalid syntax",
                            value, flag_label(flag), value));
          }
          *target = parsed;
        }
        return lib::Status::ok();
      },
      flag.target);
}

}  // namespace

// --- Flags ---

FlagType Flag::type() const {
  // The cases follow the order of the alternatives in the target variant, so reordering that
  // variant means changing this switch as well.
  switch (target.index()) {
    case 0:
      return FlagType::text;
    case 1:
      return FlagType::boolean;
    default:
      return FlagType::integer;
  }
}

// The target is read here, so it must be non-null and already hold its default. The flag keeps the
// bare pointer, so the variable has to outlive it, while the default text is a snapshot that later
// parsing does not alter.
Flag make_flag(std::string name, std::string usage, std::string* target) {
  Flag flag;
  flag.name = std::move(name);
  flag.usage = std::move(usage);
  flag.target = target;
  flag.default_text = *target;
  return flag;
}

Flag make_flag(std::string name, std::string usage, bool* target) {
  Flag flag;
  flag.name = std::move(name);
  flag.usage = std::move(usage);
  flag.target = target;
  flag.default_text = *target ? "true" : "false";
  return flag;
}

Flag make_flag(std::string name, std::string usage, std::int64_t* target) {
  Flag flag;
  flag.name = std::move(name);
  flag.usage = std::move(usage);
  flag.target = target;
  flag.default_text = std::to_string(*target);
  return flag;
}

// --- Flag ---

std::string type_name(FlagType type) {
  switch (type) {
    case FlagType::text:
      return "string";
    case FlagType::integer:
      return "int";
    case FlagType::boolean:
      return "";
  }
  return "";
}

bool is_zero_default(const Flag& flag) {
  return flag.default_text.empty() || flag.default_text == "false" || flag.default_text == "0";
}

// --- Command ---

Command::Command(std::string use_text, std::string short_text)
    : use(std::move(use_text)), short_help(std::move(short_text)) {
  // The help flag points into this very object, so a command has to stay at the address where it
  // was built. The name comes from the use line as it is now; changing that line later does not
  // update this help text.
  m_help_flag = make_flag("help", "help for " + name(), &m_help_requested);
  m_help_flag.shorthand = 'h';
}

// Children are held by unique_ptr, so the returned reference and the child's parent pointer stay
// valid as more children are added.
Command& Command::add_command(std::string child_use, std::string child_short_help) {
  auto child = std::make_unique<Command>(std::move(child_use), std::move(child_short_help));
  child->m_parent = this;
  m_children.push_back(std::move(child));
  return *m_children.back();
}

void Command::add_flag(Flag flag) {
  // Flags are stored by value and the vector may reallocate, so pointers obtained earlier from
  // local_flags or inherited_flags must not be kept across this call.
  m_flags.push_back(std::move(flag));
}

std::string Command::name() const {
  return first_word(use);
}

std::string Command::path() const {
  return m_parent != nullptr ? m_parent->path() + " " + name() : name();
}

bool Command::available() const {
  // Hiding a command also keeps its children from making it available. This governs listings and
  // suggestions only: dispatch still finds the command by name.
  if (hidden() || is_help_command) {
    return false;
  }
  return runnable() || has_available_children();
}

bool Command::has_available_children() const {
  return std::any_of(m_children.begin(), m_children.end(),
                     [](const auto& child) { return child->available(); });
}

std::vector<const Flag*> Command::local_flags() const {
  std::vector<const Flag*> flags;
  for (const auto& flag : m_flags) {
    flags.push_back(&flag);
  }
  // The built-in help flag comes last, so in a first-match lookup a command's own flag with the
  // same name or shorthand wins.
  flags.push_back(&m_help_flag);
  return flags;
}

std::vector<const Flag*> Command::inherited_flags() const {
  std::vector<const Flag*> flags;
  // The walk goes from the nearest ancestor up to the root, so when two ancestors define a
  // persistent flag of the same name, the nearer one is kept. The command's own flags hide
  // inherited ones even when they are local. An ancestor's help flag is not passed down, since
  // only m_flags is searched.
  for (const Command* ancestor = m_parent; ancestor != nullptr; ancestor = ancestor->m_parent) {
    for (const auto& flag : ancestor->m_flags) {
      const bool shadowed = std::any_of(flags.begin(), flags.end(),
                                        [&](const Flag* f) { return f->name == flag.name; }) ||
                            std::any_of(m_flags.begin(), m_flags.end(),
                                        [&](const Flag& f) { return f.name == flag.name; });
      if (flag.persistence == Persistence::persistent && !shadowed) {
        flags.push_back(&flag);
      }
    }
  }
  return flags;
}

std::string Command::use_line() const {
  std::string line = m_parent != nullptr ? m_parent->path() + " " + use : use;
  if (flags_in_use_line && line.find("[flags]") == std::string::npos) {
    line += " [flags]";  // The help flag is always there.
  }
  return line;
}

// Sections are joined by leading blank lines, and each flag block is trimmed before it is
// appended, so the text ends in exactly one newline whichever sections are present.
std::string Command::usage_text() const {
  std::string out = "Usage:";
  if (runnable()) {
    out += "\n  " + use_line();
  }
  const bool listed_children = has_available_children();
  if (listed_children) {
    out += "\n  " + path() + " [command]";
    // Names are padded to at least 11 columns, and hidden children count towards the width too.
    std::size_t padding = 11;
    for (const auto& child : m_children) {
      padding = std::max(padding, child->name().size());
    }
    std::vector<const Command*> sorted;
    for (const auto& child : m_children) {
      sorted.push_back(child.get());
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const Command* a, const Command* b) { return a->name() < b->name(); });
    out += "\n\nAvailable Commands:";
    for (const Command* child : sorted) {
      // The help command reports itself as unavailable, so it is let in by name. It does not open
      // the section on its own: some other child must be available first.
      if (child->available() || child->name() == "help") {
        out += fmt::format("\n  {:<{}} {}", child->name(), padding, child->short_help);
      }
    }
  }
  if (auto local = flag_usages(local_flags()); !local.empty()) {
    out += "\n\nFlags:\n" + trim_trailing_space(local);
  }
  if (auto inherited = flag_usages(inherited_flags()); !inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + trim_trailing_space(inherited);
  }
  if (listed_children) {
    out += "\n\nUse \"" + path() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

// Falls back to the short help when there is no long one. A command with neither a handler nor
// children shows only that text, without usage.
std::string Command::help_text() const {
  std::string head = trim_trailing_space(long_help.empty() ? short_help : long_help);
  std::string out = head.empty() ? "" : head + "\n\n";
  if (runnable() || !m_children.empty()) {
    out += usage_text();
  }
  return out;
}

std::vector<std::string> suggestions_for(const Command& command, const std::string& typed) {
  std::vector<std::string> names;
  for (const auto& child : command.children()) {
    if (!child->available()) {
      continue;
    }
    const std::string name = child->name();
    // Comparison ignores case. "lsit" is two edits from "list" and matches by distance, while
    // "sta" matches "status" by prefix. An empty word is a prefix of everything, so it yields
    // every available child.
    if (edit_distance(lower(typed), lower(name)) <= 2 || lower(name).rfind(lower(typed), 0) == 0) {
      names.push_back(name);
    }
  }
  return names;
}

// --- Argument rules ---

ArgRule exact_args(std::size_t count) {
  // The count is captured by value, so the rule stays valid after this function returns.
  return [count](const Command&, const Args& args) -> lib::Status {
    if (args.size() != count) {
      return lib::Error(fmt::format("accepts {} arg(s), received {}", count, args.size()));
    }
    return lib::Status::ok();
  };
}

ArgRule only_valid_args() {
  return [](const Command& command, const Args& args) -> lib::Status {
    // With no arguments there is nothing to refuse, so the rule passes; combine it with exact_args
    // through match_all when an argument is required.
    for (const auto& arg : args) {
      const auto& valid = command.valid_args;
      if (std::find(valid.begin(), valid.end(), arg) == valid.end()) {
        return lib::Error(fmt::format("invalid argument \"{}\" for \"{}\"{}", arg, command.path(),
                                      suggestion_text(command, args.front())));
      }
    }
    return lib::Status::ok();
  };
}

ArgRule match_all(std::vector<ArgRule> rules) {
  // The rules are moved into the returned closure and run in the given order, so a count check
  // placed first is reported before a value check. An empty list accepts everything, but each rule
  // in it must be callable.
  return [rules = std::move(rules)](const Command& command, const Args& args) -> lib::Status {
    for (const auto& rule : rules) {
      TRY(rule(command, args));
    }
    return lib::Status::ok();
  };
}

// --- Parsing and dispatch ---

class Parser {
 public:
  Parser(Command& root, std::FILE* out, std::FILE* err) : m_root(root), m_out(out), m_err(err) {}

  lib::Status execute(const Args& args, const std::function<void()>& pre_run) {
    Args remaining;
    Command* command = find(args, remaining);
    if (command == &m_root && m_root.args == nullptr) {
      if (auto words = positional_words(m_root, remaining); !words.empty()) {
        auto error = lib::Error(fmt::format("unknown command \"{}\" for \"{}\"{}", words.front(),
                                            m_root.path(), suggestion_text(m_root, words.front())));
        std::fprintf(m_err, "Error: %s\n", error.message().c_str());
        std::fprintf(m_err, "Run '%s --help' for usage.\n", m_root.path().c_str());
        return error;
      }
    }

    auto positional = parse_flags(*command, remaining);
    if (!positional) {
      return usage_error(*command, positional.error());
    }
    if (command->m_help_requested || !command->runnable()) {
      std::fputs(command->help_text().c_str(), m_out);
      return lib::Status::ok();
    }
    if (!command->is_help_command && pre_run) {
      pre_run();
    }
    if (command->args) {
      if (auto status = command->args(*command, *positional); !status) {
        return usage_error(*command, status.error());
      }
    }
    // Structured log lines name the command they come from.
    const std::string path = command->path();
    const std::size_t space = path.find(' ');
    lib::log::set_field(lib::log::Field::command,
                        space == std::string::npos ? path : path.substr(space + 1));
    command->run(*command, *positional);
    return lib::Status::ok();
  }

 private:
  // The deepest command named by the words, skipping flags and the values they take.
  Command* find(const Args& args, Args& remaining) {
    // For "--config x db list --all", with --config a text flag of the root, the value x is
    // skipped, db and list are descended into, and "--config x --all" remains. The first plain
    // word that names no child ends the search.
    Command* command = &m_root;
    std::vector<bool> consumed(args.size(), false);
    bool searching = true;
    for (std::size_t i = 0; i < args.size() && searching; ++i) {
      const std::string& word = args[i];
      if (word == "--") {
        break;
      }
      if (word.size() > 1 && word[0] == '-') {
        // The flag is looked up on the command reached so far, and its value is skipped so that it
        // is not mistaken for a command name.
        if (word.find('=') == std::string::npos && takes_value(*command, word)) {
          ++i;
        }
        continue;
      }
      searching = false;
      for (const auto& child : command->children()) {
        if (child->name() == word) {
          command = child.get();
          consumed[i] = true;
          searching = true;
          break;
        }
      }
    }
    // Only the command names are dropped. Flags, their values and "--" keep their order, because
    // parse_flags reads them again.
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!consumed[i]) {
        remaining.push_back(args[i]);
      }
    }
    return command;
  }

  // Whether a flag word consumes the next word when it has no "=value": every flag does except
  // the boolean ones.
  static bool takes_value(const Command& command, const std::string& word) {
    // The word must have at least two characters. A longer single-dash word such as "-n5" is not
    // looked up and counts as carrying its value itself.
    const Flag* flag = word[1] == '-'
                           ? lookup_long(command, word.substr(2))
                           : (word.size() == 2 ? lookup_short(command, word[1]) : nullptr);
    if (flag != nullptr) {
      return flag->type() != FlagType::boolean;
    }
    // An unknown flag is assumed to take a value. In "--bad foo", foo is therefore skipped rather
    // than reported as an unknown command, and parse_flags then reports the flag.
    return word[1] == '-' || word.size() == 2;
  }

  static const Flag* lookup_long(const Command& command, const std::string& name) {
    for (const Flag* flag : all_flags(command)) {
      if (flag->name == name) {
        return flag;
      }
    }
    return nullptr;
  }

  static const Flag* lookup_short(const Command& command, char shorthand) {
    for (const Flag* flag : all_flags(command)) {
      if (flag->shorthand == shorthand) {
        return flag;
      }
    }
    return nullptr;
  }

  static std::vector<const Flag*> all_flags(const Command& command) {
    auto flags = command.local_flags();
    auto inherited = command.inherited_flags();
    // Local flags go first because the lookups return the first match. Inherited flags are
    // filtered by name only, so this order also settles a clash between shorthands.
    flags.insert(flags.end(), inherited.begin(), inherited.end());
    return flags;
  }

  static Args positional_words(const Command& command, const Args& args) {
    Args words;
    // Skips flags and their values by the same rule as find, without setting anything. Words after
    // "--" are left out, so they do not trigger the unknown command error.
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& word = args[i];
      if (word == "--") {
        break;
      }
      if (word.size() > 1 && word[0] == '-') {
        if (word.find('=') == std::string::npos && takes_value(command, word)) {
          ++i;
        }
        continue;
      }
      words.push_back(word);
    }
    return words;
  }

  // Sets each flag as it is read and returns the other words in order. On an error, flags earlier
  // in the line have already been written to their variables.
  static lib::Result<Args> parse_flags(Command& command, const Args& args) {
    Args positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& word = args[i];
      if (word == "--") {
        positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        break;
      }
      // A lone "-" is an ordinary argument, as is the empty word.
      if (word.size() < 2 || word[0] != '-') {
        positional.push_back(word);
        continue;
      }
      auto next_value = [&]() -> std::optional<std::string> {
        if (i + 1 < args.size()) {
          // Moves the outer loop past the value. The next word is taken whatever it looks like, so
          // a text flag followed by "--x" receives "--x".
          return args[++i];
        }
        return std::nullopt;
      };
      if (word[1] == '-') {
        const auto equals = word.find('=');
        // In "--level=5" the "=" is at index 7, so 7 - 2 = 5 characters are taken, giving "level".
        // Without "=", npos takes the rest of the word.
        const std::string name = word.substr(2, equals == std::string::npos ? equals : equals - 2);
        const Flag* flag = lookup_long(command, name);
        if (flag == nullptr) {
          return lib::Error("unknown flag: --" + name);
        }
        std::optional<std::string> value;
        if (equals != std::string::npos) {
          // Everything after the first "=" is the value, so it may contain further "=" signs or be
          // empty.
          value = word.substr(equals + 1);
        } else if (flag->type() == FlagType::boolean) {
          // A boolean flag does not consume the next word: "--verbose false" sets true and leaves
          // "false" as an argument, so turning it off takes "--verbose=false".
          value = "true";
        } else if (!(value = next_value())) {
          return lib::Error("flag needs an argument: --" + name);
        }
        TRY(set_flag(*flag, *value));
        continue;
      }
      // Several shorthands can share one dash, but the first that takes a value claims the rest of
      // the word. With v boolean and n an integer, "-vn5" sets v to true and n to 5; "-n=5" also
      // gives 5.
      for (std::size_t k = 1; k < word.size(); ++k) {
        const Flag* flag = lookup_short(command, word[k]);
        if (flag == nullptr) {
          return lib::Error(fmt::format("unknown shorthand flag: '{}' in {}", word[k], word));
        }
        std::optional<std::string> value;
        if (k + 1 < word.size() && word[k + 1] == '=') {
          value = word.substr(k + 2);
          // Ends the loop over the letters, since the rest of the word was the value and must not
          // be read as more flags.
          k = word.size();
        } else if (flag->type() == FlagType::boolean) {
          value = "true";
        } else if (k + 1 < word.size()) {
          value = word.substr(k + 1);
          k = word.size();
        } else if (!(value = next_value())) {
          return lib::Error(fmt::format("flag needs an argument: '{}' in {}", word[k], word));
        }
        TRY(set_flag(*flag, *value));
      }
    }
    return positional;
  }

  lib::Status usage_error(const Command& command, const lib::Error& error) {
    std::fprintf(m_err, "Error: %s\n", error.message().c_str());
    std::fprintf(m_err, "%s\n", command.usage_text().c_str());
    return error;
  }

  // The root and both streams are borrowed: they must outlive the parser, which does not close the
  // streams.
  Command& m_root;
  std::FILE* m_out;
  std::FILE* m_err;
};

lib::Status execute(Command& root, const Args& args, const std::function<void()>& pre_run,
                    std::FILE* out, std::FILE* err) {
  return Parser(root, out, err).execute(args, pre_run);
}

void add_help_command(Command& root, std::FILE* out) {
  Command& help = root.add_command("help [command]", "Help about any command");
  help.long_help = "Help provides help for any command in the application.\nSimply type " +
                   root.name() + " help [path to command] for full details.";
  help.is_help_command = true;
  // The handler keeps a reference to root, so root must stay in place for as long as the command
  // can run. Without words it shows the root's help. Otherwise it follows exact child names,
  // hidden ones included, and an unknown word prints the root usage and returns normally, so the
  // run still counts as success.
  help.run = [&root, out](const Command&, const Args& args) {
    const Command* target = &root;
    for (const auto& word : args) {
      const Command* next = nullptr;
      for (const auto& child : target->children()) {
        if (child->name() == word) {
          next = child.get();
        }
      }
      if (next == nullptr) {
        std::fprintf(out, "Unknown help topic `%s`\n", word.c_str());
        std::fputs(root.usage_text().c_str(), out);
        return;
      }
      target = next;
    }
    std::fputs(target->help_text().c_str(), out);
  };
}

}  // namespace cmd
