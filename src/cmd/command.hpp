#pragma once

#include "lib/result.hpp"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace cmd {

enum class FlagType { text, boolean, integer };
enum class Persistence { local, persistent };
enum class Visibility { shown, hidden };

// A flag bound to one process-wide value.
struct Flag {
  std::string name;
  char shorthand = 0;
  std::string usage;
  std::variant<std::string*, bool*, std::int64_t*> target;
  Persistence persistence = Persistence::local;
  Visibility visibility = Visibility::shown;

  FlagType type() const;
  // The default as text: the bound value at registration.
  std::string default_text;
};

// The value type as help shows it after the flag's name ("string", "int"; "" for booleans).
std::string type_name(FlagType type);
// Whether `flag`'s default is the zero value of its type (help shows no default then).
bool is_zero_default(const Flag& flag);

class Command;
using Args = std::vector<std::string>;
using Handler = std::function<void(const Command&, const Args&)>;
using ArgRule = std::function<lib::Status(const Command&, const Args&)>;

// One node of the command tree: the use line (its first word is the name), help texts, argument
// rule, visibility, flags, and the handler that receives the positional arguments.
class Command {
 public:
  Command(std::string use, std::string short_help);

  std::string use;
  std::string short_help;
  std::string long_help;
  ArgRule args;  // empty: the handler checks its own arguments
  Visibility visibility = Visibility::shown;
  std::vector<std::string> valid_args;
  bool flags_in_use_line = true;
  Handler run;
  bool is_help_command =
      false;  // the parser's own help command: no pre-run hook, not listed as available

  // Adds a child and returns it, so a command file can fill it in place.
  Command& add_command(std::string child_use, std::string child_short_help);
  void add_flag(Flag flag);

  std::string name() const;
  std::string path() const;
  const Command* parent() const { return m_parent; }
  const std::vector<std::unique_ptr<Command>>& children() const { return m_children; }
  const std::vector<Flag>& flags() const { return m_flags; }
  bool runnable() const { return static_cast<bool>(run); }
  bool hidden() const { return visibility == Visibility::hidden; }

  // Children listed in help: not hidden and either runnable or with listed children.
  bool available() const;
  bool has_available_children() const;
  // Persistent flags of the ancestors that this command inherits.
  std::vector<const Flag*> inherited_flags() const;
  // Its own flags, the help flag included.
  std::vector<const Flag*> local_flags() const;

  std::string use_line() const;
  std::string usage_text() const;
  std::string help_text() const;

 private:
  Command* m_parent = nullptr;
  std::vector<std::unique_ptr<Command>> m_children;
  std::vector<Flag> m_flags;
  Flag m_help_flag;
  bool m_help_requested = false;
  friend class Parser;
};

// Binds a flag of `type` to `target`, taking the current value as its default.
Flag make_flag(std::string name, std::string usage, std::string* target);
Flag make_flag(std::string name, std::string usage, bool* target);
Flag make_flag(std::string name, std::string usage, std::int64_t* target);

// Runs the tree over `args` (the words after the program name): finds the command, parses its
// flags, shows help, runs `pre_run` and the argument rule, then the handler. Tree errors are
// written as the parser writes them (standard error), and returned so that the caller prints
// the text once more and ends with status 1.
lib::Status execute(Command& root, const Args& args, const std::function<void()>& pre_run,
                    std::FILE* out = stdout, std::FILE* err = stderr);

// Adds the parser's own `help` command to `root`.
void add_help_command(Command& root, std::FILE* out = stdout);

// Argument rules.
ArgRule exact_args(std::size_t count);
ArgRule only_valid_args();
ArgRule match_all(std::vector<ArgRule> rules);

// Names of `command`'s visible children close to `typed` (edit distance 2 or prefix).
std::vector<std::string> suggestions_for(const Command& command, const std::string& typed);

}  // namespace cmd
