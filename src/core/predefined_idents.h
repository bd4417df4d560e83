// The identifiers every request interns first, in one run and in this order,
// so that they have fixed numbers: the predefined page variables (whose reads
// are recognised by their number range), then the names the compiler, the
// interpreter and the built-ins look for.
#pragma once

#include "core/idents.h"

struct RequestContext;

// X(enumerator, spelling). The order fixes the numbers; do not reorder.
#define KORVEX_PREDEFINED_IDENTS(X) \
  X(idSrvHost, "SrvHost") \
  X(idSrvRemoteHost, "Srv_Remote_Host") \
  X(idSrvHostname, "SrvHostname") \
  X(idSrvName, "SrvName") \
  X(idSrvIp, "SrvIp") \
  X(idSrvRemoteAddr, "Srv_Remote_Addr") \
  X(idSrvDate, "SrvDate") \
  X(idSrvTime, "SrvTime") \
  X(idSrvTimeZone, "SrvTimeZone") \
  X(idSrvDaylight, "SrvDaylight") \
  X(idSrvTZName, "SrvTZName") \
  X(idSrvLastModified, "SrvLastModified") \
  X(idSrvFname, "SrvFname") \
  X(idSrvField, "SrvField") \
  X(idSrvServer, "SrvServer") \
  X(idSrvDbsys, "SrvDbsys") \
  X(idSrvOs, "SrvOs") \
  X(idSrvUserAgent, "SrvUserAgent") \
  X(idSrvHttpUserAgent, "Srv_Http_User_Agent") \
  X(idSrvUser, "SrvUser") \
  X(idSrvRemoteUser, "Srv_Remote_User") \
  X(idSrvReferer, "Srv_Referer") \
  X(idSrvHttpReferer, "Srv_Http_Referer") \
  X(idSrvServerName, "Srv_Server_Name") \
  X(idSrvServerPort, "Srv_Server_Port") \
  X(idSrvServerAdmin, "Srv_Server_Admin") \
  X(idSrvServerProtocol, "Srv_Server_Protocol") \
  X(idSrvServerSoftware, "Srv_Server_Software") \
  X(idSrvHttpAccept, "Srv_Http_Accept") \
  X(idSrvFileName, "SrvFileName") \
  X(idSrvLocalUrl, "SrvLocalUrl") \
  X(idSrvKorvexVersion, "SrvKorvexVersion") \
  X(idSrvKorvexVersionString, "SrvKorvexVersionString") \
  X(idSrvKorvexRelease, "SrvKorvexRelease") \
  X(idSrvDebug, "SrvDebug") \
  X(idHead, "head") \
  X(idTop, "top") \
  X(idBody, "body") \
  X(idRowbegin, "rowbegin") \
  X(idRowend, "rowend") \
  X(idColumn, "column") \
  X(idFoot, "foot") \
  X(idSrvMax, "SrvMax") \
  X(idQuery, "query") \
  X(idStamp, "stamp") \
  X(idSrvMaxNest, "SrvMaxNest") \
  X(idEmpty, "empty") \
  X(idUpdate, "update") \
  X(idRedirect, "redirect") \
  X(idDbok, "dbok") \
  X(idAltquery, "altquery") \
  X(idSrvTrace, "SrvTrace") \
  X(idDatabase, "database") \
  X(idFf, "ff") \
  X(idGl, "gl") \
  X(idSe, "se") \
  X(idPage, "page") \
  X(idSrvDebugShow, "SrvDebugShow") \
  X(idThis, "this") \
  X(idHttpHeader, "HttpHeader") \
  X(idUnderscoreCompEditWrapper, "_CompEditWrapper") \
  X(idObject, "Object") \
  X(idUnderscoreInit, "_Init") \
  X(idHtml, "html") \
  X(idFurl, "furl") \
  X(idQuoted, "quoted") \
  X(idDbhtml, "dbhtml") \
  X(idKorvex, "korvex") \
  X(idInput, "input") \
  X(idCdfn, "cdfn") \
  X(idHstv, "hstv") \
  X(idPp, "pp") \
  X(idTable, "table") \
  X(idTd, "td") \
  X(idTr, "tr") \
  X(idP, "p") \
  X(idContentType, "Content-type") \
  X(idExpires, "Expires") \
  X(idPragma, "pragma") \
  X(idUnderscoreRest, "_rest") \
  X(idSession, "session") \
  X(idCDNTITEL, "CDNTITEL") \
  X(idFELD1, "FELD1") \
  X(idFELD2, "FELD2") \
  X(idFELD3, "FELD3") \
  X(idFELD4, "FELD4") \
  X(idFELD5, "FELD5") \
  X(idFELD6, "FELD6") \
  X(idFELD7, "FELD7") \
  X(idFELD8, "FELD8") \
  X(idFELD9, "FELD9") \
  X(idFELD10, "FELD10") \
  X(idFELD11, "FELD11") \
  X(idCdncode, "cdncode") \
  X(idUk, "uk") \
  X(idNEWOK, "NEWOK") \
  X(idTHISOK, "THISOK") \
  X(idCDNRECCODE, "CDNRECCODE") \
  X(idRHB, "RHB") \
  X(idSrvPid, "SrvPid")

enum PredefinedIdent : Ident {
  idNone = 0,
#define KORVEX_IDENT_ENUM(name, spelling) name,
  KORVEX_PREDEFINED_IDENTS(KORVEX_IDENT_ENUM)
#undef KORVEX_IDENT_ENUM
  idPredefinedEnd
};

// The predefined variables, whose values are computed when they are read.
constexpr Ident kFirstPredefinedVariable = idSrvHost;
constexpr Ident kLastPredefinedVariable = idSrvDebug;
inline bool isPredefinedVariable(Ident id) {
  return id >= kFirstPredefinedVariable && id <= kLastPredefinedVariable;
}

// The spelling of a predefined identifier; null for other numbers.
const char *predefinedSpelling(Ident id);

// Interns all predefined identifiers into a fresh (or freshly reset) table.
void internPredefinedIdents(RequestContext &ctx);
