#include "app/Cli.h"

#include "base/Text.h"
#include "server/Checks.h"
#include "store/Store.h"

namespace vantorel::Cli {
namespace {

constexpr const char* kVersion = VANTOREL_VERSION;

constexpr const char* kUsage =
    "Usage: vantorel [--headless]\n"
    "       vantorel sites\n"
    "       vantorel pair ORIGIN [--name NAME]\n"
    "       vantorel disconnect ORIGIN | --all\n"
    "       vantorel --help | --version\n"
    "\n"
    "Without a command, starts the agent: in the system tray when a display is available,\n"
    "otherwise (or with --headless) in the terminal, which then asks whether to allow each\n"
    "site that wants to pair.\n"
    "\n"
    "  sites               list the connected sites: name, origin, time of pairing (UTC)\n"
    "  pair ORIGIN         connect the site at ORIGIN (scheme://host[:port]) and print its\n"
    "                      key, for an app that takes an API key; --name names it (default:\n"
    "                      its host)\n"
    "  disconnect ORIGIN   disconnect one site; it will need your approval again\n"
    "  disconnect --all    disconnect every site\n"
    "  --help              show this help\n"
    "  --version           show the version\n";

// A site's name came from a web page: nothing in it may steer the terminal, reorder the line
// or hide in it.
std::string printable(const std::string& text) {
  return Text::withoutControlOrFormat(text);
}

int sites(Store& store, std::ostream& out) {
  auto list = store.list();
  if (list.empty()) {
    out << "No connected sites\n";
    return 0;
  }
  for (const PairingInfo& p : list)
    out << printable(p.appName) << '\t' << printable(p.origin) << '\t'
        << printable(p.createdAt.value_or("-")) << '\n';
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
    name = appNameOf({{"appName", givenName.value_or(host.substr(0, 60))}});
  } catch (const HTTPError&) {
    err << "vantorel: --name must be 1-60 characters.\n";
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
    if (extra != 0) return {usageError("sites takes no arguments.", err)};
    Store store(Store::defaultDataDir());
    return {sites(store, out)};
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
  return {usageError("unknown command '" + printable(command) + "'.", err)};
}

}  // namespace vantorel::Cli
