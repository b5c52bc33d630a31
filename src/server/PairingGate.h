// Who may be asked to pair right now: the pairing questions of one agent run, the origins and
// sites the user refused in it, and the one question that may wait for an answer at a time.
// Shared by the pairing requests on every pool thread; its own lock guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>

namespace vantorel {

class PairingGate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // At most this many pairing questions are put to the user within any window of this length,
  // and no more than kMaxQuestionsPerSite of them for one site (its registrable domain, or the
  // origin where a refusal stays with the origin); the requests past them are turned away as
  // busy. A question withdrawn before it was put does not count. VANTOREL_QUESTIONS_PER_MINUTE
  // overrides both numbers, for scripts that pair hundreds of times.
  static constexpr std::size_t kMaxQuestions = 5;
  static constexpr std::size_t kMaxQuestionsPerSite = 2;
  static constexpr std::chrono::seconds kQuestionWindow{60};

  PairingGate();
  PairingGate(const PairingGate&) = delete;
  PairingGate& operator=(const PairingGate&) = delete;

  // The single waiting question, held from begin() until released or destroyed: given back on
  // every way out of the request, a thrown error included.
  class Question {
   public:
    Question(Question&& other) noexcept;
    Question& operator=(Question&&) = delete;
    ~Question() { release(); }
    // Frees the slot for the next request; later calls do nothing.
    void release();
    // The question was withdrawn before the user saw it: it takes nobody's share.
    void withdrawUnseen();

   private:
    friend class PairingGate;
    Question(PairingGate& gate, std::uint64_t number) : gate_(&gate), number_(number) {}
    PairingGate* gate_;
    std::uint64_t number_;
    bool held_ = true;
  };

  // Counts a question from origin asked at now and claims the slot, or throws the HTTPError
  // the request is answered with: 403 denied for a refused origin or site, 409 busy while
  // another question waits or past the limits above.
  Question begin(const std::string& origin, TimePoint now);
  // The user refused origin: it and its site are denied for the rest of this run.
  void refuse(const std::string& origin);

 private:
  struct Asked {
    std::uint64_t number;
    TimePoint at;
    std::string site;
  };

  std::mutex lock_;
  std::set<std::string> denied_;       // origins the user refused in this run
  std::set<std::string> deniedSites_;  // their registrable domains (siteOf)
  bool waiting_ = false;               // a question holds the slot
  std::deque<Asked> asked_;            // questions in the last window, oldest first
  std::uint64_t questionsAsked_ = 0;
  std::size_t maxQuestions_ = kMaxQuestions;
  std::size_t maxQuestionsPerSite_ = kMaxQuestionsPerSite;
};

}  // namespace vantorel
