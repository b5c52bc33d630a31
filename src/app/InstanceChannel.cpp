#include "app/InstanceChannel.h"

#include "base/Log.h"
#include "platform/Paths.h"
#include "store/Store.h"

#include <QLocalSocket>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace vantorel {
namespace {

const std::string kUnfindable = "A second launch won't find this Vantorel: ";

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

}  // namespace

InstanceChannel::InstanceChannel(QString socketPath) : socketPath_(std::move(socketPath)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &InstanceChannel::accept);
  setCommand("show", [](const std::vector<std::string>&) { return std::string("ok"); });
}

QString InstanceChannel::defaultSocketPath() {
  std::error_code ec;
  std::string data = Store(Store::defaultDataDir()).dataDir();  // made, so it can be resolved
  // One name for one directory, however it was spelled.
  std::string canonical = std::filesystem::weakly_canonical(data, ec).string();
  if (ec) canonical = data;
  if (auto runtime = privateRuntimeDirectory())
    return QString::fromStdString(*runtime + "/vantorel-" + sha256Hex(canonical).substr(0, 16) +
                                  ".sock");
  return QString::fromStdString(data + "/instance.sock");
}

InstanceChannel::Claim InstanceChannel::claim() {
  std::string lockPath = socketPath_.toStdString() + ".lock";
  std::string reason;
  switch (lock_.take(lockPath, &reason)) {
    case InstanceLock::Outcome::heldElsewhere:
      return Claim::running;
    case InstanceLock::Outcome::failed:
      // Better a second agent than none: this one runs, unfindable.
      Log::warning(kUnfindable + reason);
      return Claim::first;
    case InstanceLock::Outcome::taken:
      break;
  }
  // Holding the lock, a socket file left there is one a crashed agent left.
  QLocalServer::removeServer(socketPath_);
  if (!server_.listen(socketPath_)) {
    Log::warning(kUnfindable + server_.errorString().toStdString());
  }
  return Claim::first;
}

std::optional<int> InstanceChannel::claimOrHandOver(std::FILE* out, std::FILE* err) {
  if (claim() == Claim::first) return std::nullopt;
  auto answer = send(socketPath_, "show");
  // Held for a moment only, by a console agent looking whether a desktop one runs.
  if (!answer && claim() == Claim::first) return std::nullopt;
  return reportHandOver(answer, out, err);
}

std::optional<int> InstanceChannel::claimOrRunBeside(std::FILE* out, std::FILE* err) {
  if (claim() == Claim::first) return std::nullopt;
  auto answer = send(socketPath_, "show");
  if (answer == "error " + std::string(kNoWindow)) return std::nullopt;
  return reportHandOver(answer, out, err);
}

int InstanceChannel::reportHandOver(const std::optional<std::string>& answer, std::FILE* out,
                                    std::FILE* err) {
  if (answer == "ok") {
    std::fprintf(out, "%s\n", kAlreadyRunning);
    return 0;
  }
  if (answer && answer->starts_with("error ")) {
    std::fprintf(err, "vantorel: %s\n", answer->substr(6).c_str());
  } else {
    std::fprintf(err, "vantorel: Vantorel is already running, but it did not answer%s.\n",
                 answer ? (": " + *answer).c_str() : "");
  }
  return 1;
}

void InstanceChannel::setCommand(const std::string& name, Command command) {
  commands_[name] = std::move(command);
}

void InstanceChannel::takeStop(Activity& activity) {
  setCommand("stop", [&activity](const std::vector<std::string>& words) {
    std::optional<std::string> origin;
    if (!words.empty()) origin = words[0];
    return "ok " + std::to_string(activity.stop(origin));
  });
}

void InstanceChannel::accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // The socket's directory keeps other users out already; a socket found elsewhere may not.
    if (!peerIsThisUser(static_cast<int>(socket->socketDescriptor()))) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    // A peer that never finishes its line would hold a descriptor for as long as it likes.
    auto* timeout = new QTimer(socket);
    timeout->setSingleShot(true);
    connect(timeout, &QTimer::timeout, socket, [socket] {
      socket->abort();
      socket->deleteLater();
    });
    timeout->start(lineTimeout);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, timeout] {
      if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > static_cast<qint64>(kMaxLine)) socket->abort();
        return;
      }
      timeout->stop();
      std::string line = socket->readLine(kMaxLine).trimmed().toStdString();
      socket->write(QByteArray::fromStdString(answer(line) + "\n"));
      socket->disconnectFromServer();
    });
  }
}

std::string InstanceChannel::answer(const std::string& line) {
  std::vector<std::string> args = words(line);
  if (args.empty()) return "error no command";
  auto command = commands_.find(args.front());
  if (command == commands_.end()) return "error unknown command";
  args.erase(args.begin());
  return command->second(args);
}

std::optional<std::string> InstanceChannel::send(const QString& socketPath, const std::string& line,
                                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(ms.count(), 0));
  };
  QLocalSocket socket;
  // The agent that holds the lock may not listen yet: it is starting.
  for (;;) {
    socket.connectToServer(socketPath);
    if (socket.waitForConnected(left())) break;
    if (left() == 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  socket.write(QByteArray::fromStdString(line + "\n"));
  if (!socket.waitForBytesWritten(left())) return std::nullopt;
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(left())) return std::nullopt;
  }
  return socket.readLine(kMaxLine).trimmed().toStdString();
}

}  // namespace vantorel
