// The access log on standard output. The server runs one request at a time,
// so writing a line must never wait for a reader: a line that standard
// output cannot take at once is dropped and counted.
#pragma once

// Writes `line` and a line end to file descriptor `fd` when it can take them
// without waiting; otherwise drops the line. After drops, the next line that
// goes out is preceded by a note of how many were lost. Called from inside
// the server library: it never throws.
void writeAccessLine(int fd, const char *line) noexcept;
