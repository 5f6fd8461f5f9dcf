// The HTTP vocabulary shared by the server, the router, middleware and handlers: header maps,
// URLs and parameters, the request with its context, the response writer and the handler type.
//
// A request's body is read from the connection only when a layer asks for it; a handler sets
// headers on the response writer, writes a status once and then appends body bytes. The server
// adds the framing headers (Date, Content-Length, a detected Content-Type) when the reply is
// sent.
#pragma once

#include "restkit/context.h"
#include "restkit/header.h"
#include "restkit/reply.h"
#include "restkit/request.h"
#include "restkit/url.h"
