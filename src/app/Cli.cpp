#include "app/Cli.h"
#include "app/InstanceChannel.h"

#include "base/Text.h"
#include "http/HTTPError.h"
#include "server/AppName.h"
#include "server/Origin.h"
#include "store/Store.h"

#include <nlohmann/json.hpp>

namespace vantorel::Cli {
namespace {

constexpr const char* kVersion = VANTOREL_VERSION;

constexpr const char* kUsage =
    "Usage: vantorel [--headless]\n"
    "       vantorel sites [--json]\n"
    "       vantorel pair ORIGIN [--name NAME]\n"
    "       vantorel disconnect ORIGIN | --all\n"
    "       vantorel stop [ORIGIN]\n"
    "       vantorel --help | --version\n"
    "\n"
    "Without a command, starts the agent: in the system tray when a display is available,\n"
    "otherwise (or with --headless) in the terminal, which then asks whether to allow each\n"
    "site that wants to pair.\n"
    "\n"
    "  sites               list the connected sites: name, origin, time of pairing (UTC),\n"
    "                      answers, time of the last answer (UTC), input and output tokens;\n"
    "                      --json prints them as a JSON array\n"
    "  pair ORIGIN         connect the site at ORIGIN (scheme://host[:port]) and print its\n"
    "                      key, for an app that takes an API key; --name names it (default:\n"
    "                      its host and port)\n"
    "  disconnect ORIGIN   disconnect one site; it will need your approval again\n"
    "  disconnect --all    disconnect every site\n"
    "  stop [ORIGIN]       stop the answers the running agent is giving (to ORIGIN only)\n"
    "  --help              show this help\n"
    "  --version           show the version\n"
    "\n"
    "Qt's own options (-style, -platform, ...) are not taken; set them in the environment:\n"
    "QT_STYLE_OVERRIDE=Fusion, QT_QPA_PLATFORM=xcb, QT_SCALE_FACTOR=1.5.\n";

// A site's name came from a web page: nothing in it may steer the terminal, reorder the line
// or hide in it.
std::string printable(const std::string& text) {
  return Text::withoutControlOrFormat(text);
}

// Name, origin and time of pairing as before, then what the site did: its runs, the time its
// last one ended, and the input and output tokens they used ("-" for a time not on file).
int sites(Store& store, std::ostream& out) {
  auto list = store.list();
  if (list.empty()) {
    out << "No connected sites\n";
    return 0;
  }
  for (const PairingInfo& p : list)
    out << printable(p.appName) << '\t' << printable(p.origin) << '\t'
        << printable(p.createdAt.value_or("-")) << '\t' << p.runs << '\t'
        << printable(p.lastUsedAt.value_or("-")) << '\t' << p.inputTokens << '\t' << p.outputTokens
        << '\n';
  return 0;
}

// The same as one JSON array, for scripts: the text as stored, escaped by the writer.
int sitesJSON(Store& store, std::ostream& out) {
  nlohmann::json rows = nlohmann::json::array();
  auto text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(Text::toValidUTF8(*v)) : nlohmann::json(nullptr);
  };
  for (const PairingInfo& p : store.list())
    rows.push_back({{"appName", Text::toValidUTF8(p.appName)},
                    {"origin", Text::toValidUTF8(p.origin)},
                    {"createdAt", text(p.createdAt)},
                    {"runs", p.runs},
                    {"lastUsedAt", text(p.lastUsedAt)},
                    {"inputTokens", p.inputTokens},
                    {"outputTokens", p.outputTokens}});
  out << rows.dump(2) << '\n';
  return 0;
}

int disconnect(Store& store, const std::string& what, std::ostream& out, std::ostream& err) {
  const bool all = what == "--all";
  const Store::Removal removal = all ? store.removeAllPairings() : store.removePairing(what);
  switch (removal.outcome) {
    case Store::Removal::removed:
      out << (all ? std::string("Disconnected all sites.")
                  : "Disconnected " + printable(what) + ".")
          << '\n';
      return 0;
    case Store::Removal::notPaired:
      err << "vantorel: " << printable(what) << " is not a connected site.\n";
      return 1;
    case Store::Removal::failed:
      break;
  }
  err << "vantorel: " << removal.reason << '\n';
  return 1;
}

// The user at the terminal approves by running the command: no question is put.
int pair(Store& store, const std::string& origin, const std::optional<std::string>& givenName,
         std::ostream& out, std::ostream& err) {
  if (!isOrigin(origin)) {
    err << "vantorel: " << printable(origin)
        << " is not an origin: write it as the browser shows it, scheme://host[:port], as in "
           "http://localhost:5173.\n";
    return 2;
  }
  std::string name;
  try {
    // The host and port, when no name is given: what the user will recognise in the list.
    const std::string host = origin.substr(origin.find("://") + 3);
    name = appNameOf({{"appName", givenName.value_or(host.substr(0, kMaxAppNameUnits))}});
  } catch (const HTTPError&) {
    err << "vantorel: " << appNameRule("--name") << "\n";
    return 2;
  }
  const Store::Creation created = store.createPairing(origin, name);
  if (!created.token) {
    err << "vantorel: " << created.reason << '\n';
    return 1;
  }
  out << *created.token << '\n';
  err << "Paired " << printable(name) << " (" << origin
      << "). The key is shown only this once and works only for requests from that origin.\n";
  return 0;
}

// Asks the running agent to stop the answers of origin, or all.
int stop(const std::optional<std::string>& origin, std::ostream& out, std::ostream& err) {
  if (origin && !isOrigin(*origin)) {
    err << "vantorel: " << printable(*origin) << " is not an origin.\n";
    return 2;
  }
  auto answer = InstanceChannel::send(InstanceChannel::defaultSocketPath(),
                                      origin ? "stop " + *origin : std::string("stop"));
  if (!answer) {
    err << "vantorel: Vantorel is not running.\n";
    return 1;
  }
  if (!answer->starts_with("ok ")) {
    err << "vantorel: " << printable(*answer) << '\n';
    return 1;
  }
  const std::string count = answer->substr(3);
  out << (count == "0" ? std::string("No answers were running.")
                       : "Stopped " + count + (count == "1" ? " answer." : " answers."))
      << '\n';
  return 0;
}

int usageError(const std::string& problem, std::ostream& err) {
  err << "vantorel: " << problem << "\n\n" << kUsage;
  return 2;
}

}  // namespace

Choice run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return {};
  const std::string& command = args[0];
  std::size_t extra = args.size() - 1;
  if (command == "--headless" && extra == 0) return {std::nullopt, FrontEnd::console};
  if (command == "--help" || command == "-h") {
    out << kUsage;
    return {0};
  }
  if (command == "--version") {
    out << "vantorel " << kVersion << "\n";
    return {0};
  }
  if (command == "sites") {
    const bool json = extra == 1 && args[1] == "--json";
    if (extra != 0 && !json) return {usageError("sites takes no arguments but --json.", err)};
    Store store(Store::defaultDataDir());
    return {json ? sitesJSON(store, out) : sites(store, out)};
  }
  if (command == "stop") {
    if (extra > 1) return {usageError("stop takes at most one ORIGIN.", err)};
    return {stop(extra ? std::optional<std::string>(args[1]) : std::nullopt, out, err)};
  }
  if (command == "pair") {
    std::optional<std::string> name;
    if (extra == 3 && args[2] == "--name") {
      name = args[3];
    } else if (extra != 1) {
      return {usageError("pair takes one ORIGIN and, after it, --name NAME.", err)};
    }
    Store store(Store::defaultDataDir());
    return {pair(store, args[1], name, out, err)};
  }
  if (command == "disconnect") {
    if (extra != 1) return {usageError("disconnect takes one ORIGIN, or --all.", err)};
    Store store(Store::defaultDataDir());
    return {disconnect(store, args[1], out, err)};
  }
  if (command.starts_with('-') && !command.starts_with("--"))
    return {usageError("unknown option '" + printable(command) +
                           "'. Qt's options are set in the environment, as in "
                           "QT_STYLE_OVERRIDE=Fusion vantorel.",
                       err)};
  return {usageError("unknown command '" + printable(command) + "'.", err)};
}

}  // namespace vantorel::Cli
