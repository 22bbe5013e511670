/*
 * Turns the command tree into completion scripts for four shells. nodes_of flattens the tree into
 * a list of Nodes, and the generators write that list out as shell code. The scripts share one
 * scheme: start at the root's path, extend it by a typed word when the longer path is a known one,
 * then offer the words or flags of the path reached. A flag or argument typed between two commands
 * is therefore passed over and does not end the walk. The lists are fixed in the script, so a
 * changed tree needs a newly generated one.
 */
#include "cmd/completion_scripts.hpp"

#include <fmt/format.h>

namespace cmd {

namespace {

// What can follow one command path.
struct Node {
  // Space-separated names from the root down; the generated scripts use it as their lookup key.
  std::string path;
  std::vector<std::pair<std::string, std::string>> words;  // sub-commands and valid arguments
  std::vector<std::pair<std::string, std::string>> flags;  // "--name" or "-x", usage text
};

// Appends the command's node before those of its children, so the root is at index 0, which
// path_patterns and fish_completion rely on. A hidden child is left out together with everything
// below it.
void collect(const Command& command, std::vector<Node>& nodes) {
  Node node{command.path(), {}, {}};
  for (const auto& child : command.children()) {
    if (!child->hidden()) {
      node.words.emplace_back(child->name(), child->short_help);
    }
  }
  for (const auto& word : command.valid_args) {
    // Argument words carry no help text, so the generators must cope with an empty second field.
    node.words.emplace_back(word, "");
  }
  auto flags = command.local_flags();
  auto inherited = command.inherited_flags();
  flags.insert(flags.end(), inherited.begin(), inherited.end());
  for (const Flag* flag : flags) {
    if (flag->visibility == Visibility::hidden) {
      continue;
    }
    node.flags.emplace_back("--" + flag->name, flag->usage);
    // A shorthand of 0 means there is none; otherwise the flag gets a second entry with the same
    // usage text.
    if (flag->shorthand != 0) {
      node.flags.emplace_back(std::string("-") + flag->shorthand, flag->usage);
    }
  }
  nodes.push_back(std::move(node));
  for (const auto& child : command.children()) {
    if (!child->hidden()) {
      collect(*child, nodes);
    }
  }
}

std::vector<Node> nodes_of(const Command& root) {
  std::vector<Node> nodes;
  collect(root, nodes);
  return nodes;
}

// `text` between single quotes for POSIX shells and fish.
std::string sh_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes in a POSIX shell, so the string is closed, an
    // escaped quote added and the string reopened: it's becomes 'it'\''s'.
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

std::string ps_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // PowerShell writes a quote inside a single-quoted string as two: it's becomes 'it''s'.
    out += c == '\'' ? std::string("''") : std::string(1, c);
  }
  return out + "'";
}

std::string fish_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // In fish a backslash escapes a quote or another backslash within single quotes, so both need
    // one in front.
    if (c == '\'' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "'";
}

// One "word:help" entry for _describe, which splits at the first unescaped colon. Colons in the
// word are escaped and those in the help can stay: word a:b with help c gives 'a\:b:c'.
std::string zsh_entry(const std::string& word, const std::string& help) {
  std::string escaped;
  for (char c : word) {
    escaped += c == ':' ? std::string("\\:") : std::string(1, c);
  }
  return sh_quote(help.empty() ? escaped : escaped + ":" + help);
}

// Case patterns of every path that has a child, for walking the typed words.
std::string path_patterns(const std::vector<Node>& nodes, const char* separator) {
  std::string out;
  // Starts at 1 to skip the root, where the walk begins. With paths "t a" and "t b" and the
  // separator |, the result is 't a'|'t b'.
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    out += (out.empty() ? "" : separator) + sh_quote(nodes[i].path);
  }
  return out;
}

// Drops the help texts, as compgen -W takes bare words. It splits its list at spaces, so an entry
// must not contain one.
std::string join_words(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  for (const auto& [word, help] : entries) {
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

}  // namespace

std::string bash_completion(const Command& root) {
  const auto nodes = nodes_of(root);
  const std::string fn = "__" + root.name() + "_complete";
  // The editor mode marker is 20 characters wide, so aligning it right in 40 puts 20 spaces before
  // it.
  std::string out =
      fmt::format("# bash completion for {0}{1:>40}\n\n", root.name(), "-*- shell-script -*-");
  out += fn + "()\n{\n";
  out += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  out += "    local path=" + sh_quote(root.name()) + " word i\n";
  // Stops before COMP_CWORD, so the word still being typed does not become part of the path.
  out += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
  out += "        word=\"${COMP_WORDS[i]}\"\n";
  out += "        case \"${path} ${word}\" in\n";
  out += "            " + path_patterns(nodes, "|") + ") path=\"${path} ${word}\" ;;\n";
  out += "        esac\n    done\n";
  out += "    local words=\"\" flags=\"\"\n    case \"${path}\" in\n";
  for (const auto& node : nodes) {
    out += fmt::format("        {}) words={}; flags={} ;;\n", sh_quote(node.path),
                       sh_quote(join_words(node.words)), sh_quote(join_words(node.flags)));
  }
  out += "    esac\n";
  out += "    if [[ \"${cur}\" == -* ]]; then\n";
  out += "        COMPREPLY=( $(compgen -W \"${flags}\" -- \"${cur}\") )\n";
  out += "    else\n";
  out += "        COMPREPLY=( $(compgen -W \"${words}\" -- \"${cur}\") )\n";
  out += "    fi\n}\n\n";
  // With -o default, bash falls back to file names when the function offers nothing, which serves
  // commands that take a path.
  out += "complete -o default -F " + fn + " " + root.name() + "\n";
  return out;
}

std::string zsh_completion(const Command& root) {
  const auto nodes = nodes_of(root);
  const std::string fn = "_" + root.name();
  std::string out = "#compdef " + root.name() + "\n# zsh completion for " + root.name() + "\n\n";
  out += fn + "() {\n";
  out += "  local p=" + sh_quote(root.name()) + " w\n";
  // zsh arrays count from 1: words[1] is the program and words[CURRENT] the word being completed,
  // so the range covers what lies between them.
  out += "  for w in \"${(@)words[2,CURRENT-1]}\"; do\n";
  out += "    case \"$p $w\" in\n";
  out += "      (" + path_patterns(nodes, "|") + ") p=\"$p $w\" ;;\n";
  out += "    esac\n  done\n";
  out += "  local -a entries flags\n  case \"$p\" in\n";
  for (const auto& node : nodes) {
    out += "    (" + sh_quote(node.path) + ")\n      entries=(";
    for (const auto& [word, help] : node.words) {
      out += " " + zsh_entry(word, help);
    }
    out += " )\n      flags=(";
    for (const auto& [flag, help] : node.flags) {
      out += " " + zsh_entry(flag, help);
    }
    out += " )\n      ;;\n";
  }
  out += "  esac\n";
  out += "  if [[ \"$PREFIX\" == -* ]]; then\n";
  out += "    _describe -t flags 'flag' flags\n";
  out += "  else\n";
  // File names are offered when no entry matches.
  out += "    _describe -t commands 'command' entries || _files\n";
  out += "  fi\n}\n\n";
  // Autoloaded from fpath, the file runs as the body of the function itself, so it must call the
  // function it has just defined; when sourced, it registers the function with compdef instead.
  out += "if [ \"$funcstack[1]\" = \"" + fn + "\" ]; then\n  " + fn + " \"$@\"\nelse\n  compdef " +
         fn + " " + root.name() + "\nfi\n";
  return out;
}

std::string fish_completion(const Command& root) {
  const auto nodes = nodes_of(root);
  const std::string fn = "__" + root.name() + "_path";
  std::string out = "# fish completion for " + root.name() + "\n\n";
  out += "function " + fn + "\n";
  // The tokens before the cursor, without the one being typed; the loop skips the first, the
  // program's name.
  out += "    set -l tokens (commandline -opc)\n";
  out += "    set -l p " + fish_quote(root.name()) + "\n";
  out += "    for t in $tokens[2..-1]\n";
  out += "        switch \"$p $t\"\n";
  out += "            case";
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    out += " " + fish_quote(nodes[i].path);
  }
  out += "\n                set p \"$p $t\"\n        end\n    end\n    echo $p\nend\n\n";
  for (const auto& node : nodes) {
    // Quoted twice: the path as an argument of test, then the whole test as the single argument of
    // -n.
    const std::string condition = fish_quote("test \"(" + fn + ")\" = " + sh_quote(node.path));
    for (const auto& [word, help] : node.words) {
      // -f keeps file names out of the list where sub-commands or argument words are offered; the
      // flag lines below do without it.
      out += "complete -c " + root.name() + " -f -n " + condition + " -a " + fish_quote(word);
      out += help.empty() ? "\n" : " -d " + fish_quote(help) + "\n";
    }
    for (const auto& [flag, help] : node.flags) {
      // fish wants the name without dashes: --debug becomes -l debug, and -x becomes -s x.
      const bool is_long = flag.rfind("--", 0) == 0;
      out += "complete -c " + root.name() + " -n " + condition + (is_long ? " -l " : " -s ") +
             flag.substr(is_long ? 2 : 1) + " -d " + fish_quote(help) + "\n";
    }
  }
  return out;
}

std::string powershell_completion(const Command& root) {
  const auto nodes = nodes_of(root);
  std::string out = "# powershell completion for " + root.name() + "\n\n";
  out += "Register-ArgumentCompleter -CommandName " + ps_quote(root.name()) +
         " -Native -ScriptBlock {\n";
  out += "    param($WordToComplete, $CommandAst, $CursorPosition)\n\n";
  out += "    $tree = @{\n";
  for (const auto& node : nodes) {
    out += "        " + ps_quote(node.path) + " = @(";
    bool first = true;
    // Words and flags share one list here; the prefix typed so far separates them, since flags
    // start with a dash.
    for (const auto* entries : {&node.words, &node.flags}) {
      for (const auto& [word, help] : *entries) {
        // An empty help is replaced by the word itself, because CompletionResult rejects an empty
        // tooltip.
        out += (first ? "" : ", ") + std::string("@(") + ps_quote(word) + ", " +
               ps_quote(help.empty() ? word : help) + ")";
        first = false;
      }
    }
    out += ")\n";
  }
  out += "    }\n\n";
  out += "    $path = " + ps_quote(root.name()) + "\n";
  out += "    foreach ($element in ($CommandAst.CommandElements | Select-Object -Skip 1)) {\n";
  out += "        $word = $element.ToString()\n";
  // Elements at or after the cursor, and the word being completed, must not extend the path.
  out += "        if ($element.Extent.StartOffset -ge $CursorPosition) { break }\n";
  out += "        if ($word -eq $WordToComplete) { break }\n";
  out += "        if ($tree.ContainsKey(\"$path $word\")) { $path = \"$path $word\" }\n";
  out += "    }\n\n";
  out += "    foreach ($entry in $tree[$path]) {\n";
  out += "        if ($entry[0] -like \"$WordToComplete*\") {\n";
  out +=
      "            [System.Management.Automation.CompletionResult]::new($entry[0], $entry[0], "
      "'ParameterValue', $entry[1])\n";
  out += "        }\n    }\n}\n";
  return out;
}

}  // namespace cmd
