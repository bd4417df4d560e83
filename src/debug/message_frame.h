// The frame every message page shares (error pages, the offline page): it
// first closes any table the page left open.
#pragma once

struct RequestContext;

void messageFrameBegin(RequestContext &ctx);
void messageFrameEnd(RequestContext &ctx);
