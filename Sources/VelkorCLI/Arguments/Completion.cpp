/*
 * Writes shell completion scripts as text from the command tree. walk() visits each command with
 * its path, and the bash and fish builders collect their lines from those visits. The bash script
 * keeps two tables keyed by path, one for the words to offer and one for the paths that exist. zsh
 * runs the same script through its bash compatibility layer, while fish gets separate complete
 * lines for each program name.
 */
#include "VelkorCLI/Arguments/Completion.hpp"

#include <functional>
#include <stdexcept>

namespace vkl {

namespace {

// Single-quoted for a shell.
std::string shellQuoted(const std::string &text) {
  // A quote inside the text closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Offers primary names only: aliases and positionals are left out.
std::string wordsOf(const CommandDefinition &command) {
  std::string words;
  auto add = [&](const std::string &word) { words += (words.empty() ? "" : " ") + word; };
  for (const CommandDefinition &sub : command.subcommands)
    add(sub.name);
  for (const ArgumentDefinition &row : command.arguments) {
    if (row.kind == ArgumentKind::positional)
      continue;
    add("--" + row.name);
    if (row.shortName != 0)
      add(std::string("-") + row.shortName);
  }
  if (!command.version.empty())
    add("--version");
  add("--help");
  return words;
}

// Parents come before their children. Each step adds a space and a name, so b under a has the path
// " a b"; the bash script builds its path the same way, and the two must agree to match.
void walk(const CommandDefinition &command, const std::string &path,
          const std::function<void(const CommandDefinition &, const std::string &)> &visit) {
  visit(command, path);
  for (const CommandDefinition &sub : command.subcommands)
    walk(sub, path + " " + sub.name, visit);
}

// The script adds a word to its path only if the longer path is a known command. Options and other
// words before the cursor are thus skipped: after "a --x" the path is still " a".
std::string bashFunctions(const CommandDefinition &root) {
  std::string words, subs;
  walk(root, "", [&](const CommandDefinition &command, const std::string &path) {
    words += "    " + shellQuoted(path) + ") echo " + shellQuoted(wordsOf(command)) + " ;;\n";
    for (const CommandDefinition &sub : command.subcommands)
      subs += "    " + shellQuoted(path + " " + sub.name) + ") return 0 ;;\n";
  });
  return "_velkor_words() {\n  case \"$1\" in\n" + words + "  esac\n}\n" +
         "_velkor_is_command() {\n  case \"$1\" in\n" + subs + "  esac\n  return 1\n}\n" +
         "_velkor() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"\" i\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    if _velkor_is_command \"$path ${COMP_WORDS[i]}\"; then path=\"$path "
         "${COMP_WORDS[i]}\"; fi\n"
         "  done\n"
         "  COMPREPLY=($(compgen -W \"$(_velkor_words \"$path\")\" -- \"$cur\"))\n"
         "}\n"
         "complete -o default -F _velkor velkor vk\n";
}

// A command's condition tests the last name of its path; the substring keeps the space before that
// name, which separates it from the fish function.
std::string fishScript(const CommandDefinition &root) {
  std::string script;
  for (const char *program : {"velkor", "vk"}) {
    const std::string head = std::string("complete -c ") + program;
    // Turns file completion off for the whole program; options that take free values turn it on
    // again below.
    script += head + " -f\n";
    walk(root, "", [&](const CommandDefinition &command, const std::string &path) {
      // A condition that holds when the words so far select exactly this command.
      std::string condition = path.empty()
                                  ? "__fish_use_subcommand"
                                  : "__fish_seen_subcommand_from" + path.substr(path.rfind(' '));
      for (const CommandDefinition &sub : command.subcommands)
        script += head + " -n " + shellQuoted(condition) + " -a " + shellQuoted(sub.name) + " -d " +
                  shellQuoted(sub.abstract) + "\n";
      // For the root only the subcommands are written; option lines start one level down.
      if (path.empty())
        return;
      for (const ArgumentDefinition &row : command.arguments) {
        if (row.kind == ArgumentKind::positional)
          continue;
        script += head + " -n " + shellQuoted(condition) + " -l " + row.name;
        if (row.shortName != 0)
          script += std::string(" -s ") + row.shortName;
        // Without choices the option requires a value and completes files (-r -F); with choices it
        // offers only those (-x).
        if (row.takesValue())
          script += row.choices.empty() ? " -r -F" : " -x -a " + shellQuoted([&] {
                                                       std::string all;
                                                       for (const auto &choice : row.choices)
                                                         all += (all.empty() ? "" : " ") + choice;
                                                       return all;
                                                     }());
        script += " -d " + shellQuoted(row.help) + "\n";
      }
    });
  }
  return script;
}

} // namespace

std::string completionScript(const CommandDefinition &root, const std::string &shell) {
  if (shell == "bash")
    return bashFunctions(root);
  // The shared script registers itself with complete, a bash builtin that zsh has only once
  // bashcompinit has run.
  if (shell == "zsh")
    return "autoload -U +X bashcompinit && bashcompinit\n" + bashFunctions(root);
  if (shell == "fish")
    return fishScript(root);
  throw std::invalid_argument("no completion script for " + shell);
}

} // namespace vkl
