#include "debug/message_frame.h"

#include "core/environment.h"

void messageFrameBegin(RequestContext &ctx) {
  sinkPutString(ctx, "</table> </table> </table>\n");
  sinkPutString(ctx, "<HTML> <head> <title> korvex Message  </title> </head> \n");
  sinkPutString(ctx, "<body bgcolor=#ffffff>\n");
}

void messageFrameEnd(RequestContext &ctx) {
  sinkPutString(ctx, "</body>\n");
  sinkPutString(ctx, "</html>\n");
}
