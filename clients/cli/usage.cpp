// The usage text: fixed, written to standard error.
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/help.h"
#include "cli/text.h"

namespace pelora::cli {

namespace {

// Command groups are separated by an empty line.
const std::vector<std::vector<UsageForm>>& groups() {
  // Built on the first call and then shared by buildUsage and usageForms, so an edit here changes
  // both the printed help and the list of forms. Rows print in this order. A nullptr summary is
  // allowed and prints the form alone. The layout is set by hand, since nothing measures a form:
  // the padded layout gives it 32 columns, so a form of 32 or more characters needs ThreeSpaces or
  // NextLine to keep a gap before its summary. `pelora invoices [--workspace ws]` is exactly 32
  // long and therefore takes NextLine.
  static const std::vector<std::vector<UsageForm>> g = {
      {
          {"login", "pelora login", "sign in with your Pelora account"},
          {"logout", "pelora logout", "forget the stored credentials"},
          {"whoami", "pelora whoami", "show who is signed in"},
          {"list", "pelora list", "list your workspaces, in every organization (also: workspaces)"},
          {"pause", "pelora pause [ws]", "stop the workspace's own desktop; its machines keep running"},
          {"resume", "pelora resume [ws]", "start it again"},
      },
      {
          {"machine list", "pelora machine list [ws]", "list the machines attached to a workspace"},
          {"machine sizes", "pelora machine sizes [ws]", "the cells a machine can be, and what each costs"},
          {"machine quote", "pelora machine quote <cell>", "what one would cost, without starting it"},
          {"machine add", "pelora machine add <name> --size <cell>", nullptr},
          {"machine pause|resume|rm", "pelora machine pause|resume|rm <name>", nullptr},
          {"machine disk", "pelora machine disk <name>", "what is on a machine's disk, and what that costs"},
          {"disk", "pelora disk [ws]", "what is on the workspace's disk, and what that costs"},
      },
      {
          {"run", "pelora run --size <cell> \"<command>\"", "run one command on a machine of that size",
           UsageForm::ThreeSpaces},
          {"run", "pelora run --machine <name> \"<command>\"", "… or on a machine you already have",
           UsageForm::ThreeSpaces},
          {"run", "pelora run ... --after <job> \"<command>\"", "… once that job has succeeded",
           UsageForm::ThreeSpaces},
          {"env promote", "pelora env promote [ws] [--description TEXT]",
           "save what is installed here, for new machines to start from", UsageForm::NextLine},
          {"env list", "pelora env list [ws]", "the environments this workspace has published"},
          {"env describe", "pelora env describe <version> <text> [ws]",
           "change what a saved version says about itself (\"\" clears it)", UsageForm::NextLine},
          {"apps", "pelora apps [ws]", "what is installed on the workspace, and whether it is saved"},
          {"apps catalog", "pelora apps catalog", "what there is to install, by id"},
          {"apps install", "pelora apps install <id>... [--workspace ws]",
           "install on the workspace, and follow it (also: update, remove)", UsageForm::NextLine},
          {"apps cancel|log", "pelora apps cancel|log [ws]", "stop the install that is running, or print its output"},
          {"job list", "pelora job list [ws]", "the jobs of a workspace, and how each one ended"},
          {"job logs", "pelora job logs <job> [-f]", "what the command printed, read from the machine"},
          {"job cancel", "pelora job cancel <job>", "stop waiting on a job"},
          {"job emails", "pelora job emails [all|long|failures|none]", "which job endings we email you about",
           UsageForm::ThreeSpaces},
          {"spend", "pelora spend [ws]", "what you are spending an hour, and where the period stands"},
          {"invoices", "pelora invoices [--workspace ws]", "the workspace's part of each monthly invoice, with the PDF",
           UsageForm::NextLine},
          {"billing", "pelora billing", "the organization's prepaid credit, auto-recharge and tier"},
      },
      {
          {"org", "pelora org", "the organizations you are in, and the one in use"},
          {"org use", "pelora org use <name>", "work in that organization from now on, on this computer"},
          {"org create", "pelora org create <name>", "a new organization, which you own"},
          {"org people", "pelora org people", "who is in it, and which workspaces each can use"},
          {"org invite", "pelora org invite <email> [--owner] [--workspace <name>]...", nullptr},
          {"org remove", "pelora org remove <email>", "take someone out of it"},
          {"org role", "pelora org role <email> owner|member", nullptr},
          {"org access", "pelora org access <email> --add|--remove <workspace>", nullptr},
          {"org transfer", "pelora org transfer <email>", "make them its owner in your place"},
      },
      {
          {"mcp", "pelora mcp", "serve this account to an AI assistant (stdio MCP)"},
          {"open", "pelora open <app> --machine <name>",
           "open an application on a machine here (ComfyUI, JupyterLab …)", UsageForm::ThreeSpaces},
          {"ssh setup", "pelora ssh setup", "make a key for this machine, register it, write the config"},
          {"ssh config", "pelora ssh config", "write ~/.pelora/ssh_config and Include it from ~/.ssh/config"},
          {"ssh proxy", "pelora ssh proxy <ws> <port>", "ProxyCommand: wake the workspace if needed, then connect"},
      },
  };
  return g;
}

// Joins the heading, the rendered rows and the fixed closing text. It reads the table through
// groups(), which constructs it on demand, so no earlier set-up call is needed.
std::string buildUsage() {
  std::string out = "pelora — reach your workspace from a terminal\n\nUsage:\n";
  for (size_t g = 0; g < groups().size(); ++g) {
    // The empty line goes before each group but the first, so five groups get four. The one after
    // the last group comes from the "\n" that opens the closing text.
    if (g) out += "\n";
    for (const UsageForm& f : groups()[g]) out += renderUsageForm(f);
  }
  // The compiler joins these literals into one string, so each line has to bring its own "\n";
  // without it two lines would run together. The # remarks are aligned by hand in the output, not
  // in the source, where \" takes two characters but prints as one. Both `pelora run` examples
  // reach their # after 47 printed characters: 43 plus four blanks, and 46 with -d plus one.
  out +=
      "\n"
      "After `pelora ssh setup`, connect by name:\n"
      "  ssh mybox                                    # your workspace, woken if it sleeps\n"
      "  scp report.pdf mybox:~/                      # copy a file into its home folder\n"
      "\n"
      "Set up in your workspace, render on a machine. Install there, save, then attach:\n"
      "  pelora apps install comfyui                  # install on the workspace\n"
      "  pelora env promote                           # save it for new machines\n"
      "\n"
      "A machine answers at its own name, under the same workspace:\n"
      "  pelora machine add train --size 48x64        # starts from the saved environment\n"
      "  ssh train                                    # straight into the machine\n"
      "  pelora open comfyui --machine train          # its application, in your browser\n"
      "  pelora machine pause train                   # stop paying for the GPU\n"
      "\n"
      "Or hand one command to a machine of the size it needs, and wait for it:\n"
      "  pelora run --size 48x64 \"python train.py\"    # waits, and exits with its code\n"
      "  pelora run --size 48x64 -d \"python train.py\" # prints the job id and returns\n"
      "  pelora job logs <job> -f                     # follow what it prints\n"
      "\n"
      "The machine a `run` starts stays yours: it pauses itself when it goes idle, keeps its\n"
      "disk and takes the next job without being rebuilt. `pelora machine rm` is what ends it.\n"
      "\n"
      "The Pelora desktop program runs `ssh setup` and hands over its own session, so on a\n"
      "computer with the desktop program there is nothing to sign in to twice.\n"
      "\n"
      "Every command takes `--org <name>` to act in another organization once; it decides which\n"
      "workspace is \"the only one\", and whose spend and whose people a command shows.\n"
      "\n"
      "Environment:\n"
      "  PELORA_API        override the orchestrator endpoint (development)\n"
      "  PELORA_TELEMETRY  set to 0 to send no usage analytics\n";
  return out;
}

}  // namespace

// Renders one row with its indent and its line feed, so callers append rows without adding a
// separator.
std::string renderUsageForm(const UsageForm& f) {
  std::string out = "  ";
  // Has to be tested first: the branches below append summary as a C string, and doing that with a
  // null pointer is undefined behavior.
  if (!f.summary) {
    out += f.form;
  } else if (f.layout == UsageForm::ThreeSpaces) {
    // The std::string around form is needed because two char pointers cannot be added.
    out += std::string(f.form) + "   " + f.summary;
  } else if (f.layout == UsageForm::NextLine) {
    // 34 is the indent of 2 plus the 32 columns of the padded layout, so a summary on its own line
    // starts in the same column as the others. Change the two numbers together.
    out += std::string(f.form) + "\n" + std::string(34, ' ') + f.summary;
  } else {
    // `pelora login` has 12 characters and gets 20 blanks, which puts its summary after 34
    // characters, indent included.
    out += padRight(f.form, 32) + f.summary;
  }
  return out + "\n";
}

// Flattens the table in print order and returns copies of the rows, so the group borders are lost
// and a caller may change its list freely. The first string of a row is not unique: "run" appears
// three times, so a search by it has to expect several rows.
std::vector<UsageForm> usageForms() {
  std::vector<UsageForm> all;
  for (const auto& g : groups()) all.insert(all.end(), g.begin(), g.end());
  return all;
}

// The text is built on the first call and kept until the program ends, so the returned reference
// stays valid between calls. Initialization of a local static is thread-safe, so two first callers
// at once still build it only once.
const std::string& usageText() {
  static const std::string text = buildUsage();
  return text;
}

}  // namespace pelora::cli
