/*
 * Builds the velkor command tree once and hands out one shared constant copy. leaf makes the plain
 * commands: it appends the global option rows and sets a default body that looks for an installed
 * body when the command runs. buildRoot replaces that default with a direct call for its own leaf
 * commands, while the subcommands of flow keep it and rely on installCommandBody. Because the
 * lookup waits until the command runs, the order of building the tree and installing bodies does
 * not matter.
 */
#include "VelkorCLI/Commands/CommandTree.hpp"

#include "VelkorCLI/Arguments/Parser.hpp"
#include "VelkorCLI/Catalog/Version.hpp"
#include "VelkorCLI/Commands/Cache.hpp"
#include "VelkorCLI/Commands/Docs.hpp"
#include "VelkorCLI/Commands/Doctor.hpp"
#include "VelkorCLI/Commands/Home.hpp"
#include "VelkorCLI/Commands/Info.hpp"
#include "VelkorCLI/Commands/ModelVerbs.hpp"
#include "VelkorCLI/Commands/Models.hpp"
#include "VelkorCLI/Commands/RunAndPull.hpp"
#include "VelkorCLI/Commands/Schema.hpp"
#include "VelkorCLI/Commands/Setup.hpp"
#include "VelkorCLI/Commands/Update.hpp"
#include "VelkorCLI/GlobalOptions.hpp"
#include "VelkorCLI/RunError.hpp"

#include <map>
#include <mutex>

namespace vkl {

namespace {

constexpr const char *kRootAbstract = "Run Velkor Labs on-device models from the terminal.";
constexpr const char *kRootDiscussion =
    "velkor runs small, focused models on your own machine. They suggest emoji, redact personal "
    "details, transcribe speech, cut clips, and sort photos. Each model downloads once, and "
    "nothing leaves the device when it runs.\n"
    "\n"
    "Run a model by its verb, such as `velkor pikto \"pay my bills\"`, or by its id with `run`. "
    "`flow run` chains several models in one command, and `flow templates` lists the ready-made "
    "flows. Browse the catalog with `models`, `search`, and `info`. Add `--json` to any command "
    "for a machine-readable result. `docs` prints the docs offline, and `docs agents` is the "
    "guide for coding agents.";

// Held just while the map is read or written, not while a body runs.
std::mutex installedBodiesLock;
std::map<std::string, CommandBody> installedBodies; // guarded by installedBodiesLock

// A command whose body comes with a later part of the program: it runs the body installed under
// its path, else it parses, then says so.
CommandBody notBuilt(std::string path) {
  // The lambda captures its own copy of path, since it lives on in the command tree long after
  // this call has returned.
  return [path](const ParsedArguments &parsed) {
    // The body is copied out under the lock and run after the lock is released. Run under the
    // lock, a body that installs another one would deadlock, because std::mutex is not recursive,
    // and a long command would block other lookups. The copy also stays valid if another thread
    // replaces the installed body meanwhile.
    CommandBody body;
    {
      std::lock_guard guard(installedBodiesLock);
      if (auto found = installedBodies.find(path); found != installedBodies.end())
        body = found->second;
    }
    // An empty function counts as not built, so installing an empty body gives the same answer as
    // installing none.
    if (!body)
      throw RunError("`velkor " + path + "` is not built yet in this version of velkor.");
    body(parsed);
  };
}

// path is the key under which an installed body is looked up, and it falls back to name when
// empty. A nested command has to pass its full path: without "flow check", the command check would
// look for a body under "check" and miss the one meant for it.
CommandDefinition leaf(std::string name, std::string abstract, std::vector<ArgumentDefinition> rows,
                       std::string path = {}) {
  CommandDefinition command;
  // Copied and not moved, because name is read again below when no path was given.
  command.name = name;
  command.abstract = std::move(abstract);
  command.arguments = std::move(rows);
  // The global rows go after the command's own, so a body made for any of these commands can read
  // them back with GlobalOptions::from.
  for (const ArgumentDefinition &row : GlobalOptions::rows())
    command.arguments.push_back(row);
  command.run = notBuilt(path.empty() ? name : path);
  return command;
}

// Builds an ordinary option row first, then adds the list of values that goes with
// ValueType::choice.
ArgumentDefinition choiceRow(std::string name, std::string key, std::vector<std::string> choices,
                             std::string help) {
  ArgumentDefinition row =
      optionRow(std::move(name), std::move(key), ValueType::choice, std::move(help));
  row.choices = std::move(choices);
  return row;
}

// Serves options such as --set, --file and --option, whose help asks for the flag once per value.
ArgumentDefinition repeatedOption(std::string name, std::string key, std::string help) {
  ArgumentDefinition row =
      optionRow(std::move(name), std::move(key), ValueType::text, std::move(help));
  row.repeated = true;
  return row;
}

// Shared by flow run and flow new, where force is about replacing files. The force flag of cache
// confirms a deletion instead, so it has its own text.
const char *const kForceHelp = "Replace an existing file instead of writing name-2.ext.";
const char *const kRecursiveHelp = "Also include the files in subfolders.";
const char *const kFlowHelp = "A flow file, or the name of a template.";

// flow itself does not go through leaf, so it gets neither the global option rows nor a default
// body here; its subcommands get both.
CommandDefinition flowCommand() {
  CommandDefinition flow;
  flow.name = "flow";
  flow.abstract = "Run flow files, which chain models step by step.";
  flow.discussion =
      "A flow file lists steps in YAML: an input, models, logic, and outputs. Start from a "
      "template with `flow templates` and `flow new`, check a file with `flow check`, and run it "
      "on your files with `flow run`. `velkor docs flows` explains the format.";

  // The path "flow run" keeps this command's installed body apart from the top-level run command,
  // which has the same name.
  CommandDefinition run = leaf(
      "run", "Run a flow file or a template on your files.",
      {positionalRow("flow", "flow", kFlowHelp, true, false),
       positionalRow("inputs", "inputs", "The files or folders the flow runs on.", false, true),
       optionRow("output-dir", "outputDir", ValueType::text,
                 "Where saved files go. By default, they go beside the first "
                 "input."),
       repeatedOption("set", "sets",
                      "Change a step's setting for this run, such as "
                      "snippa.count=3. Pass --set once per setting."),
       flagRow("apply", "apply",
               "Let rename and copy steps change files. Without --apply, those "
               "steps print what they would do."),
       flagRow("force", "force", kForceHelp), flagRow("recursive", "recursive", kRecursiveHelp)},
      "flow run");
  run.discussion =
      "Paths fill the flow's input step. A step that takes a list, such as photos or files, gets "
      "every path in one run; otherwise the flow runs once per file, with each model loaded once. "
      "A text input also reads stdin, up to 32 MB. What the flow saves goes into the folder passed "
      "first, else "
      "beside the first file, or into --output-dir, and never replaces a file.";
  CommandDefinition templates =
      leaf("templates", "List the flow templates in velkor.", {}, "flow templates");
  CommandDefinition show = leaf(
      "show", "Print a template's YAML.",
      {positionalRow("template", "template", "The template's name.", true, false)}, "flow show");
  CommandDefinition create =
      leaf("new", "Copy a template to a flow file you can edit.",
           {positionalRow("template", "template", "The template's name.", true, false),
            positionalRow("path", "path",
                          "Where to write the flow file. By default, velkor writes "
                          "<template>.flow in the current folder.",
                          false, false),
            flagRow("force", "force", kForceHelp)},
           "flow new");
  create.discussion = "The copy names every step and every wire, and lists each step's settings "
                      "with their defaults.";
  CommandDefinition check =
      leaf("check", "Check a flow file: its steps, how they connect, and what runs here.",
           {positionalRow("flow", "flow", kFlowHelp, true, false)}, "flow check");
  check.discussion = "flow check exits with code 1 when a step cannot run on this machine or an "
                     "input has no source.";
  // The braces copy each command into the list, so changes such as setting a discussion have to
  // come before this line to reach the tree.
  flow.subcommands = {run, templates, show, create, check};
  return flow;
}

// Subcommands stay in the order they are pushed. Home::verbs walks the same list, so moving a
// model verb here also moves its row on the start page.
CommandDefinition buildRoot() {
  CommandDefinition root;
  root.name = "velkor";
  root.abstract = kRootAbstract;
  root.discussion = kRootDiscussion;
  root.version = catalog::Version::full();
  // Has to match the name of the home command pushed below, so rename both together.
  root.defaultSubcommand = "home";

  auto &subs = root.subcommands;
  CommandDefinition home = leaf("home", "Show what you can do on this machine.", {});
  // Replaces the default body from leaf. This has to come before push_back, which stores a copy: a
  // body set on the local variable afterwards would not reach the tree. The same holds for the
  // commands that follow.
  home.run = [](const ParsedArguments &parsed) { Home{GlobalOptions::from(parsed)}.run(); };
  subs.push_back(home);
  CommandDefinition models =
      leaf("models", "List the models you can run on this machine.",
           {choiceRow("group", "group", {"audio", "text", "vision"},
                      "Only one hub: audio, text, or vision."),
            flagRow("all", "all",
                    "Every model in the catalog, with why each isn't runnable on this machine.")});
  models.aliases = {"ls"};
  models.run = [](const ParsedArguments &parsed) { Models::from(parsed).run(); };
  subs.push_back(models);
  CommandDefinition search =
      leaf("search", "Find a model by name, task, or tag.",
           {positionalRow("query", "query", "What to look for.", true, false)});
  search.run = [](const ParsedArguments &parsed) { Search::from(parsed).run(); };
  subs.push_back(search);
  CommandDefinition info =
      leaf("info", "Show one model's card.",
           {positionalRow("model", "model", "The model id, such as pikto.", true, false)});
  info.run = [](const ParsedArguments &parsed) { Info::from(parsed).run(); };
  subs.push_back(info);
  CommandDefinition doctor =
      leaf("doctor", "Check the runtimes, cache, version, and catalog on this machine.", {});
  // doctor has no rows of its own, so the global options are all that it takes from the command
  // line.
  doctor.run = [](const ParsedArguments &parsed) { Doctor{GlobalOptions::from(parsed)}.run(); };
  subs.push_back(doctor);
  CommandDefinition pull = leaf("pull", "Download a model's weights to the cache.",
                                {positionalRow("model", "model", "The model id.", true, false)});
  pull.run = [](const ParsedArguments &parsed) { Pull::from(parsed).run(); };
  subs.push_back(pull);
  // The keys path, clean and force are the ones Cache::from asks for, so a key renamed here has to
  // be renamed there too.
  CommandDefinition cache =
      leaf("cache", "Show or clear the downloaded model cache.",
           {flagRow("path", "path", "Print only the cache directory."),
            flagRow("clean", "clean", "Delete every downloaded model."),
            flagRow("force", "force", "Confirm --clean without the prompt.")});
  // run without arguments uses the shared registry and the real Cache::removeFolder; the overload
  // with a remover lets a caller supply another way to delete.
  cache.run = [](const ParsedArguments &parsed) { Cache::from(parsed).run(); };
  subs.push_back(cache);
  CommandDefinition run =
      leaf("run", "Run any model by its id, with the same flags for every model.",
           {positionalRow("model", "model", "The model id, such as pikto.", true, false),
            optionRow("input", "input", ValueType::text,
                      "Text for a text model. Without it, velkor reads stdin, up to 32 MB."),
            repeatedOption("file", "file",
                           "A file for an audio, video, or image model, or a folder of them. Pass "
                           "--file once per file."),
            flagRow("recursive", "recursive", kRecursiveHelp),
            repeatedOption("option", "options",
                           "A model option as key=value. Pass --option once per option.")});
  run.discussion = "`velkor schema` lists each model's options.";
  run.run = [](const ParsedArguments &parsed) { Run::from(parsed).run(); };
  subs.push_back(run);
  // namora is held back here and pushed after update, which makes it the last subcommand. Without
  // the test it would be in the list twice if modelVerbIds contains it.
  for (const std::string &id : modelVerbIds())
    if (id != "namora")
      subs.push_back(modelVerbCommand(id));
  subs.push_back(flowCommand());
  CommandDefinition schema = leaf("schema", "Print the tool catalog for agents, as JSON.", {});
  // The parsed arguments are not passed on: leaf still gives this command the global option rows,
  // but their values do not reach Schema.
  schema.run = [](const ParsedArguments &) { Schema{}.run(); };
  subs.push_back(schema);
  // The key page is what Docs::from reads. When it is left out, Docs::run falls back to the page
  // named index.
  CommandDefinition docs = leaf("docs", "Read the docs, offline, from the binary.",
                                {positionalRow("page", "page",
                                               "A page name, such as agents or json. Without it, "
                                               "velkor prints the index.",
                                               false, false)});
  // Put together from the page table, so a page added there appears in this help text without a
  // change here.
  docs.discussion = "The pages are " + Docs::names() + ".";
  docs.run = [](const ParsedArguments &parsed) { Docs::from(parsed).run(); };
  subs.push_back(docs);
  // Starts as a plain positional row and is then narrowed to a fixed list, since choiceRow makes
  // options and not positionals. The choices should stay in step with the names in the help text.
  ArgumentDefinition agent = positionalRow(
      "agent", "agent", "claude, codex, or pi. Omit for every agent found on this machine.", false,
      false);
  agent.type = ValueType::choice;
  agent.choices = {"claude", "codex", "pi"};
  CommandDefinition setup =
      leaf("setup", "Set up Claude Code, Codex, or Pi to use velkor.",
           {agent, flagRow("global", "global",
                           "Write where the agent looks for every project, not this one.")});
  setup.discussion = "Writes into the current project. --global writes where the agent looks for "
                     "every project. Run again after an update to refresh.";
  setup.run = [](const ParsedArguments &parsed) { Setup::from(parsed).run(); };
  subs.push_back(setup);
  CommandDefinition update =
      leaf("update", "Update the CLI to the latest release.",
           {flagRow("check", "check", "Only report whether a newer release exists.")});
  update.run = [](const ParsedArguments &parsed) { Update::from(parsed).run(); };
  subs.push_back(update);
  subs.push_back(modelVerbCommand("namora"));
  return root;
}

} // namespace

// A local static is initialised once even when several threads arrive together, and the reference
// stays good until the program exits. If buildRoot throws, the next call tries again. Nothing that
// buildRoot calls may call this function, because entering the initialisation again from the same
// thread is undefined behaviour.
const CommandDefinition &velkorCommand() {
  static const CommandDefinition root = buildRoot();
  return root;
}

// The path is not checked against the tree, so a body under a misspelled key is stored but not
// found. Write the words as leaf received them, joined by one space and without "velkor". A body
// installed for a command whose default was replaced in buildRoot, such as "cache", is not called.
void installCommandBody(const std::string &path, CommandBody body) {
  std::lock_guard guard(installedBodiesLock);
  installedBodies[path] = std::move(body);
}

} // namespace vkl
