// The tags of this layer for the interpreter: <mail>, and under `secure`
// off <shell> and <writefile>.
#pragma once

struct Machine;

// Installs their instruction handlers.
void installMailTags();

// The handlers themselves (shell_tag.cpp, writefile_tag.cpp; <mail> in
// mail_tag.cpp): each runs its tag and steps past it.
int handleMail(Machine &m);
int handleShell(Machine &m);
int handleWritefile(Machine &m); // WRITEFILE, WRITEFILE_MODE
