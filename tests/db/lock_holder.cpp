// A second program on settings.db for the concurrency tests: takes an
// exclusive lock (writing a marker row), answers "y" on stdout once it holds
// it ("n" if it cannot), and commits the given milliseconds after a byte
// arrives on stdin (or stdin closes).
//   db_lock_holder <database> <hold-ms>

#include <cstdlib>

#include <sqlite3.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  sqlite3* db = nullptr;
  char ready = 'n';
  if (sqlite3_open(argv[1], &db) == SQLITE_OK &&
      sqlite3_exec(db, "begin exclusive; insert into Marker values ('child');", nullptr, nullptr, nullptr) == SQLITE_OK)
    ready = 'y';
  if (write(STDOUT_FILENO, &ready, 1) != 1 || ready != 'y') return 1;
  char go;
  (void)!read(STDIN_FILENO, &go, 1);
  usleep(static_cast<useconds_t>(std::atoi(argv[2])) * 1000);
  int result = sqlite3_exec(db, "commit;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return result == SQLITE_OK ? 0 : 1;
}
