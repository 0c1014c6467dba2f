// The usage text: fixed, written to standard error.
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/text.h"

namespace pelora::cli {

namespace {

struct Form {
  const char* form;
  const char* summary;  // nullptr: none
  enum { Padded, ThreeSpaces, NextLine } layout = Padded;
};

std::string buildUsage() {
  // Command groups are separated by an empty line.
  const std::vector<std::vector<Form>> groups = {
      {
          {"pelora login", "sign in with your Pelora account"},
          {"pelora logout", "forget the stored credentials"},
          {"pelora whoami", "show who is signed in"},
          {"pelora list", "list your workspaces, in every organization (also: workspaces)"},
          {"pelora pause [ws]", "stop the workspace's own desktop; its machines keep running"},
          {"pelora resume [ws]", "start it again"},
      },
      {
          {"pelora machine list [ws]", "list the machines attached to a workspace"},
          {"pelora machine sizes [ws]", "the cells a machine can be, and what each costs"},
          {"pelora machine quote <cell>", "what one would cost, without starting it"},
          {"pelora machine add <name> --size <cell>", nullptr},
          {"pelora machine pause|resume|rm <name>", nullptr},
          {"pelora machine disk <name>", "what is on a machine's disk, and what that costs"},
          {"pelora disk [ws]", "what is on the workspace's disk, and what that costs"},
      },
      {
          {"pelora run --size <cell> \"<command>\"", "run one command on a machine of that size", Form::ThreeSpaces},
          {"pelora run --machine <name> \"<command>\"", "… or on a machine you already have", Form::ThreeSpaces},
          {"pelora run ... --after <job> \"<command>\"", "… once that job has succeeded", Form::ThreeSpaces},
          {"pelora env promote [ws] [--description TEXT]",
           "save what is installed here, for new machines to start from", Form::NextLine},
          {"pelora env list [ws]", "the environments this workspace has published"},
          {"pelora env describe <version> <text> [ws]",
           "change what a saved version says about itself (\"\" clears it)", Form::NextLine},
          {"pelora apps [ws]", "what is installed on the workspace, and whether it is saved"},
          {"pelora apps catalog", "what there is to install, by id"},
          {"pelora apps install <id>... [--workspace ws]",
           "install on the workspace, and follow it (also: update, remove)", Form::NextLine},
          {"pelora apps cancel|log [ws]", "stop the install that is running, or print its output"},
          {"pelora job list [ws]", "the jobs of a workspace, and how each one ended"},
          {"pelora job logs <job> [-f]", "what the command printed, read from the machine"},
          {"pelora job cancel <job>", "stop waiting on a job"},
          {"pelora job emails [all|long|failures|none]", "which job endings we email you about", Form::ThreeSpaces},
          {"pelora spend [ws]", "what you are spending an hour, and where the period stands"},
          {"pelora invoices [--workspace ws]", "the workspace's part of each monthly invoice, with the PDF",
           Form::NextLine},
          {"pelora billing", "the organization's prepaid credit, auto-recharge and tier"},
      },
      {
          {"pelora org", "the organizations you are in, and the one in use"},
          {"pelora org use <name>", "work in that organization from now on, on this computer"},
          {"pelora org create <name>", "a new organization, which you own"},
          {"pelora org people", "who is in it, and which workspaces each can use"},
          {"pelora org invite <email> [--owner] [--workspace <name>]...", nullptr},
          {"pelora org remove <email>", "take someone out of it"},
          {"pelora org role <email> owner|member", nullptr},
          {"pelora org access <email> --add|--remove <workspace>", nullptr},
          {"pelora org transfer <email>", "make them its owner in your place"},
      },
      {
          {"pelora mcp", "serve this account to an AI assistant (stdio MCP)"},
          {"pelora open <app> --machine <name>", "open an application on a machine here (ComfyUI, JupyterLab …)",
           Form::ThreeSpaces},
          {"pelora ssh setup", "make a key for this machine, register it, write the config"},
          {"pelora ssh config", "write ~/.pelora/ssh_config and Include it from ~/.ssh/config"},
          {"pelora ssh proxy <ws> <port>", "ProxyCommand: wake the workspace if needed, then connect"},
      },
  };

  std::string out = "pelora — reach your workspace from a terminal\n\nUsage:\n";
  for (size_t g = 0; g < groups.size(); ++g) {
    if (g) out += "\n";
    for (const Form& f : groups[g]) {
      out += "  ";
      if (!f.summary) {
        out += f.form;
      } else if (f.layout == Form::ThreeSpaces) {
        out += std::string(f.form) + "   " + f.summary;
      } else if (f.layout == Form::NextLine) {
        out += std::string(f.form) + "\n" + std::string(34, ' ') + f.summary;
      } else {
        out += padRight(f.form, 32) + f.summary;
      }
      out += "\n";
    }
  }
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

const std::string& usageText() {
  static const std::string text = buildUsage();
  return text;
}

}  // namespace pelora::cli
