#pragma once

// The keyer's own program sink on the PulseAudio server: a null sink named
// after the process ("halvorn_program_<pid>", described "Halvorn program")
// into which the web engine plays the page's sound, so that the card can take
// it from the sink's monitor; and a loopback from that monitor to the
// server's default sink, so that the operator still hears the page on the
// playback device chosen with "Set output audio device".
//
// Invariants:
//   1. The loopback never plays into a program sink (that would feed the
//      sound back into itself): while the default sink is a program sink, the
//      loopback stays where it is, or is not loaded.
//   2. Loading the program sink never changes which sink is the default.
//   3. The server keeps a module after its client has gone, so a keyer that
//      crashed leaves its sink and loopback behind: removeLeftovers() takes
//      away those of every keyer whose process no longer runs (and this
//      process's own from a connection before), identified by the process id
//      in the sink's name; modules marked with another machine's name
//      (halvorn.host) belong to that machine and are left alone.
//
// Lifecycle: removeLeftovers() → load() → followDefault() on every change of
// the server's default → unload(). Used on the connection's thread only.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

class PulseConnection;

class ProgramAudioSink {
 public:
  static constexpr std::string_view kNamePrefix = "halvorn_program_";
  static constexpr const char* kDescription = "Halvorn program";

  static std::string NameFor(pid_t pid);
  // Whether a sink name is a program sink of some keyer.
  static bool IsProgramSinkName(std::string_view name);
  // Sends the sound of every PulseAudio client this process starts from now
  // on (the web engine's processes) to this process's program sink, by
  // setting PULSE_SINK. Call before the web engine starts and before any
  // other thread reads the environment. The sink need not exist yet.
  static void RouteThisProcess();

  // For this process's program sink.
  explicit ProgramAudioSink(PulseConnection& connection);
  ProgramAudioSink(PulseConnection& connection, pid_t pid);

  const std::string& name() const { return m_name; }
  std::string monitorName() const { return m_name + ".monitor"; }
  bool loaded() const { return m_sinkModule != kNone; }
  bool looping() const { return m_loopbackModule != kNone; }

  // Unloads the leftovers of dead keyers; the number of modules unloaded, or
  // -1 when the server could not be asked.
  int removeLeftovers();
  // Loads the sink and the loopback; false when the sink could not be loaded.
  bool load();
  // Keeps the loopback on the current default sink (loads it when missing);
  // false when the server could not be asked.
  bool followDefault();
  // Unloads the loopback and the sink (on a connection that broke, only
  // forgets them: a restarted server has none of them).
  void unload();

 private:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  bool loadLoopback(const std::string& defaultSink);

  PulseConnection& m_connection;
  pid_t m_pid;
  std::string m_name;
  std::uint32_t m_sinkModule = kNone;
  std::uint32_t m_loopbackModule = kNone;
};
