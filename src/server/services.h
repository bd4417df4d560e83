// The seams where a lower layer calls up, filled once for the process by the
// server, which sits above them all: the error pages of a fatal error, the
// interpreter's handlers for the tags of the database, mail and shell
// layers, and its call of built-ins. Every context the server makes has
// them (createContext installs them before the first).
#pragma once

void installServices();
