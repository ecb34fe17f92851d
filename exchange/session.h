// session.h -- korrin-exchange's session with the console's core: the main window without a
// display, driven the way its user drives it (controls set, buttons clicked, file dialogs
// answered); the tap, through which every message exchanged and every connection made reaches
// the main thread; the sends; and the waits, in which the main thread takes what the tap saw,
// counts it at once and writes the outputs while the device works.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "exchange/exchange.h"
#include "exchange/html_report.h"
#include "exchange/outputs.h"
#include "exchange/test_model.h"
#include "platform/window.h"

class Session {
 public:
  enum class Wait { Done, TimedOut, Stopped };

  // What a send came to.
  struct SendOutcome {
    bool sent = false;
    const char* refusal = nullptr;  // not sent: the box that refused the request file, or null
  };

  Session(const Options& o, TestModel& model, Outputs& outputs) : o_(o), model_(model), outputs_(outputs) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the console without a display: the trace kept off standard error (unless --trace),
  // the interrupts watched, the boxes taken, the tap set for what work asks of it, and the main
  // window made. False, printed, when the window layer cannot start.
  bool Start(const TapWork& work);
  // What the window's close box does: the connection and the listener are stopped, and what the
  // tap saw until then is taken.
  void Close();
  // Removes the tap and the box sink, and ends the window and the console.
  void End();

  // The window, as its user works it.
  void Click(int id);
  // Answers the file dialog of button with path. False when the dialog or the slot refused it.
  bool SelectFile(int button, const std::string& path);
  // Chooses --protocol in the window's list. False when the list lacks it.
  bool SelectProtocol();
  // The boxes shown since they were last cleared.
  const std::vector<MessageBoxRecord>& Boxes() const { return boxes_; }
  void ClearBoxes() { boxes_.clear(); }
  // With --verify-log: the window's verification log, line by line, on standard output.
  void PrintVerifyLog();

  // Sends one request through the slot; it counts as sent when its last byte has gone.
  SendOutcome Send(int slot);

  // Takes what the tap saw: the counts at once, its outputs into the outbox.
  void Drain();
  // Turns the main loop until done() (Done), the deadline (TimedOut), or an interrupt or a
  // failed output (Stopped); the outputs are written while it waits.
  Wait WaitFor(const std::function<bool()>& done, SteadyTime deadline);
  Wait WaitFor(const std::function<bool()>& done) { return WaitFor(done, SteadyTime::max()); }
  bool Interrupted() const;

  // --- The documents awaited. The documents the device sends first are awaited from before
  // the connection to the end of the first step; a request's answers from its send.
  void AwaitFirst(long long expect);
  void EndFirst() { inFirst_ = false; }
  void Expect(long long expect) { expect_ = expect; }
  void EndAwait() { awaiting_ = false; }
  long long Expected() const { return expect_; }
  long long Answers() const { return answers_; }
  // Of the latest document sent or received.
  SteadyTime LastArrival() const { return lastArrival_; }
  // The root of the latest request sent.
  const std::string& LastRoot() const { return lastRoot_; }
  bool IsConnected() const { return connected_; }
  // Answers that did not come, for the summary.
  void AddMissing(long long count) { counts_.missing += static_cast<uint64_t>(count); }
  // Answers counted missing by an attempt that is sent again: they do not count.
  void ForgetMissing(uint64_t count) { counts_.missing -= std::min(count, counts_.missing); }
  const Counts& counts() const { return counts_; }
  // Every answer's time and latency, from now on, for a load run's report (null: none).
  void KeepAnswers(std::vector<AnswerPoint>* answers, SteadyTime from) {
    answers_kept_ = answers;
    keptFrom_ = from;
  }

 private:
  void OnBox(const MessageBoxRecord& box);
  void Handle(Seen& s);

  const Options& o_;
  TestModel& model_;
  Outputs& outputs_;
  WindowHandle window_ = nullptr;
  std::vector<MessageBoxRecord> boxes_;  // the boxes shown since the caller last cleared them
  bool connected_ = false;
  Counts counts_;
  // The documents awaited: the request being answered, or the ones the device sends first.
  bool awaiting_ = false;
  bool inFirst_ = false;
  long long expect_ = 0;  // answers it waits for
  SteadyTime sentAt_{};
  SteadyTime lastArrival_{};
  long long answers_ = 0;
  std::string lastRoot_;
  std::vector<AnswerPoint>* answers_kept_ = nullptr;
  SteadyTime keptFrom_{};
};
