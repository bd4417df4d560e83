/* The grammar of the page language. bison computes the LALR(1) automaton
 * from it (with the precedence declarations below resolving the conflicts);
 * grammar_tables.m4 writes the tables and the actions into
 * grammar_tables.h, and parser.cpp runs them with its own driver and error
 * recovery. The actions build the syntax tree through parse_actions.h.
 *
 * Token numbers are those of tokens.h (grep ORDER TOKEN). The quoted names
 * are only the spellings used in the rules below; messages print the names
 * of tokens.h.
 */

%define lr.type lalr
/* Every state with reductions has a default one, taken for any token that
 * has no action of its own: an error shows in the state those reductions
 * lead to, where fewer tokens are acceptable (inside an <if> body at the end
 * of the page only "</if"). A state with nothing but its default reduction
 * reduces without looking at the next token. That matters: the scanner
 * decides tag names against the definitions entered so far, so a definition
 * must be complete before the token after it is scanned. */
%define lr.default-reduction most
%expect 0

%token END_OF_FILE 0 "_EndOfFile"
%token IDENT 1 "Ident"
%token INTEGER 2 "Integer"
%token REAL 3 "Real"
%token QUOTED_STRING 4 "QuotedString"
%token HTML_ITEM 5 "HTMLItem"
%token HTML_TEXT 6 "HTMLText"
%token CHARS 7 "TOKchars"
%token DBQUERY 8 "<dbquery"
%token DBUPDATE 9 "<dbupdate"
%token DB_SECTION 10 "dbSection"
%token DBFNAME 11 "TOKdbfname"
%token ASSIGN 12 "<assign"
%token USER_TAG 13 "<UserTag"
%token USER_ENVIRONMENT 14 "<UserEnvironment"
%token INPFIELD 15 "TOKinpfield"
%token FILEFIELD 16 "TOKfilefield"
%token END_USER_ENVIRONMENT 17 "</UserEnvironment"
%token END_OF_TAG 18 ">"
%token END_DB 19 "</db"
%token INCLUDE 20 "<include"
%token END_INCLUDE 21 "</include"
%token SHELL 22 "<shell"
%token END_SHELL 23 "</shell"
%token MAIL 24 "<mail"
%token ASSIGN_OP 25 "="
%token PLUS 26 "+"
%token MINUS 27 "-"
%token TIMES 28 "*"
%token DIVIDE 29 "/"
%token MODULO 30 "%"
%token NULL_WORD 31 "null"
%token EMPTYTUPLE 32 "emptytuple"
%token DEFBODY_VALUE 33 "defbody"
%token THIS 34 "this"
%token PARENT 35 "parent"
%token CREATOR 36 "creator"
%token LEFT_BRACKET 37 "["
%token RIGHT_BRACKET 38 "]"
%token DOT 39 "."
%token LEFT_PAREN 40 "("
%token COMMA 41 ","
%token TRUE_WORD 42 "true"
%token FALSE_WORD 43 "false"
%token LESS 44 "<"
%token GREATER 45 "&gt;"
%token LESS_EQUAL 46 "<="
%token GREATER_EQUAL 47 ">="
%token EQUAL 48 "=="
%token NOT_EQUAL 49 "!="
%token AND 50 "&&"
%token OR 51 "||"
%token NOT 52 "!"
%token RIGHT_PAREN 53 ")"
%token END_MAIL 54 "</mail"
%token END_ASSIGN 55 "</assign"
%token WRITEFILE 56 "<writefile"
%token END_WRITEFILE 57 "</writefile"
%token LET 58 "<let"
%token KVX 59 "<kvx"
%token TABLE_MARK 60 "wytablemark"
%token TABLE_END_MARK 61 "wytableendmark"
%token WHILE 62 "<while"
%token END_WHILE 63 "</while"
%token FOR 64 "<for"
%token FORSEP 65 "<forsep"
%token END_FOR 66 "</for"
%token FORIN 67 "<forin"
%token END_FORIN 68 "</forin"
%token IF 69 "<if"
%token ELSE 70 "<else"
%token ELSIF 71 "<elsif"
%token END_IF 72 "</if"
%token OUTPUT 73 "<?"
%token DEF 74 "<def"
%token POWER 75 "**"
%token ELLIPSIS 76 "..."
%token AT 77 "@"
%token END_DEF 78 "</def"
%token DEFENV 79 "<defenv"
%token END_DEFENV 80 "</defenv"
%token DEFCLASS 81 "<defclass"
%token INHERIT 82 "<Inherit"
%token END_DEFCLASS 83 "</defclass"
%token DEFBODY 84 "<defbody"
%token EMPTY_ELEMENT_END 85 "/>"
%token CALLENV 86 "<callenv"
%token END_CALLENV 87 "</callenv"
%token RETURN 88 "<return"
%token BREAK 89 "<break"
%token DEFWYSIWYG 90 "<defwysiwyg"
%token DEFPARA 91 "<defpara"
%token DEFCONTPARA 92 "<defcontpara"
%token DEFINPARA 93 "<definpara"
%token DEFTRANSPARA 94 "<deftranspara"
%token DEFHTML 95 "<defhtml"
%token DEFAUTOCLOSE 96 "<defautoclose"
%token DEFNOWYSIWYG 97 "<defnowysiwyg"
%token DEFREMOVECDATA 98 "<defremovecdata"
%token REDUCE_ON_NEGOP 99 "REDUCE_ON_NEGOP"
%token REDUCE_ON_PAR 100 "REDUCE_ON_PAR"
%token REDUCE_ON_ASTERISK 101 "REDUCE_ON_ASTERISK"
%token NEGOP 102 "NEGOP"
%token NOTOP 103 "NOTOP"

/* Lowest first. REDUCE_ON_NEGOP: after an argument (or the first operand of
 * <for>, <forin>, <writefile>, <?), "-" continues the expression instead of
 * starting a negative one. REDUCE_ON_PAR: after a name, x.f or x[i], "(" is
 * a call. REDUCE_ON_ASTERISK: in a parameter default "*" ends the default
 * and starts an output parameter. */
%precedence REDUCE_ON_NEGOP REDUCE_ON_PAR
%precedence ","
%precedence "="
%left "||"
%left "&&"
%left "==" "!="
%left "<" "&gt;" "<=" ">="
%left "+" "-"
%left "*" "/" "%"
%precedence NEGOP NOTOP
%precedence "[" "." "("
%precedence REDUCE_ON_ASTERISK

%start Page

%%

Page
  : "TOKinpfield" "TOKchars"            { P.page = nullptr; }
  | "TOKfilefield" "TOKchars"           { P.page = nullptr; }
  | Stmts                               { P.page = $1.node; }
  ;

Stmts
  : %empty                              { startList($$); }
  | Stmts Stmt                          { appendList($$, $2); }
  ;

/* A statement's value is a list of no, one or (for a dissolved environment
 * call) several nodes. */
Stmt
  : "HTMLText"                          { single($$, textStmt($1)); }
  | "<dbquery" ">" Stmts DbSections "</db"
                                        { single($$, queryStmt(P, $1, $3, $4)); }
  | "<dbupdate" ">" Stmts "</db"        { single($$, updateStmt(P, $1, $3)); }
  | "<include" ">" Stmts "</include" ">"
                                        { single($$, bodyStmt(P, TKinclude, $1, $3)); }
  | "<shell" ">" Stmts "</shell" ">"    { single($$, bodyStmt(P, TKshell, $1, $3)); }
  | "<mail" Args ">" Stmts "</mail" ">" { single($$, mailStmt(P, $1, $2, $4)); }
  | "TOKdbfname"                        { single($$, fieldStmt(P, $1)); }
  | "<assign" Expr ">" Stmts "</assign" { single($$, assignStmt(P, TKassign, $1, $2, $4)); }
  | "<writefile" Term ">" Stmts "</writefile"
                                        { single($$, assignStmt(P, TKwritefile, $1, $2, $4)); }
  | "<writefile" Term OptComma Term ">" Stmts "</writefile"
                                        { single($$, assignStmt(P, TKwritefilemode, $1, $2, $6)); }
  | "<let" SimpleStmt ">"               { single($$, fixSideEffects(P, $2.node)); }
  | "<kvx"                              { startList($$); }
  | "wytablemark"                       { single($$, leafNode(P, TKtablemark, $1)); }
  | "wytableendmark"                    { single($$, leafNode(P, TKtableendmark, $1)); }
  | SimpleStmt ">"                      { single($$, fixSideEffects(P, $1.node)); }
  | "<while" Cond ">" Stmts "</while"   { single($$, whileStmt(P, $1, $2, $4)); }
  | "<for" Term "=" Term OptComma Term OptComma Expr ">" Stmts ForSep "</for"
                                        { single($$, forStmt(P, $1, $2, $3, $4, $6, $8, $10, $11)); }
  | "<forin" Term OptComma Term ">" Stmts ForSep "</forin"
                                        { single($$, foreachStmt(P, $1, $2, $4, $6, $7)); }
  | "<if" Cond ">" Stmts ElsePart "</if"
                                        { single($$, ifStmt(P, $1, $2, $4, $5)); }
  | "<?" Term ">"                       { single($$, outputStmt(P, $1, $2)); }
  | "<?" Term FmtMark Term ">"          { single($$, formattedOutputStmt(P, $1, $2, $4)); }
  | DefBlock "</def"                    { endDefinition(P, $$, $1); }
  | DefenvBlock "</defenv"              { endDefinition(P, $$, $1); }
  | ClassBlock "</defclass"             { endClassBlock(P, $$, $1, $2); }
  | DefInheritBlock "</def"             { endDefinitionClass(P, $$, $1); }
  | DefenvInheritBlock "</defenv"       { endDefinitionClass(P, $$, $1); }
  | "<defbody" ">"                      { single($$, exprStmt(P, TKdefbody, $1, nullptr)); }
  | "<defbody" Expr ">"                 { single($$, exprStmt(P, TKdefbody, $1, fixSideEffects(P, $2.node))); }
  | UserTagStart Args ">"               { single($$, tagCall(P, $1, $2, $3)); }
  | UserEnvStart Args ">" Stmts "</UserEnvironment"
                                        { environmentCall(P, $$, $1, $2, $3, $4, $5); }
  | UserEnvStart Args "/>"              { single($$, emptyEnvironmentCall(P, $1, $2, $3)); }
  | "<UserTag" "(" Args ")" ">"         { single($$, tagCall(P, $1, $3, $5)); }
  | "<UserEnvironment" "(" Args ")" ">" Stmts "</UserEnvironment"
                                        { environmentCall(P, $$, $1, $3, $5, $6, $7); }
  | "<callenv" Term "." "Ident" "(" Args ")" ">" Stmts "</callenv"
                                        { single($$, callenvStmt(P, $1, $2, $4, $6, $9)); }
  | "<return" Expr ">"                  { single($$, exprStmt(P, TKreturn, $1, fixSideEffects(P, $2.node))); }
  | "<return" ">"                       { single($$, exprStmt(P, TKreturn, $1, nullptr)); }
  | "<break"                            { single($$, leafNode(P, TKbreak, $1)); }
  | "<defwysiwyg" ">"                   { flagTag(P, $$, $1, kFlagWysiwyg); }
  | "<defpara" ">"                      { flagTag(P, $$, $1, kFlagPara); }
  | "<defcontpara" ">"                  { flagTag(P, $$, $1, kFlagContpara); }
  | "<definpara" ">"                    { flagTag(P, $$, $1, kFlagInpara); }
  | "<deftranspara" ">"                 { flagTag(P, $$, $1, kFlagTranspara); }
  | "<defhtml" ">"                      { flagTag(P, $$, $1, kFlagHtml); }
  | "<defautoclose" ">"                 { flagTag(P, $$, $1, kFlagAutoclose); }
  | "<defnowysiwyg" ">"                 { flagTag(P, $$, $1, kFlagNowysiwyg); }
  | "<defremovecdata" ">"               { flagTag(P, $$, $1, kFlagRemoveCdata); }
  ;

/* "(" after the tag name is the parenthesised argument list. */
UserTagStart : "<UserTag" %prec REDUCE_ON_PAR ;
UserEnvStart : "<UserEnvironment" %prec REDUCE_ON_PAR ;

DbSections
  : %empty                              { startList($$); }
  | DbSections "dbSection" Stmts        { appendNode($$, sectionNode(P, $2, $3)); }
  ;

ElsePart
  : %empty                              { startList($$); }
  | "<else" Stmts                       { $$ = $2; }
  | "<elsif" Cond ">" Stmts ElsePart    { single($$, ifStmt(P, $1, $2, $4, $5)); }
  ;

ForSep
  : %empty                              { startList($$); }
  | "<forsep" Stmts                     { $$ = $2; }
  ;

OptComma
  : ","
  | %empty %prec REDUCE_ON_NEGOP
  ;

FmtMark : %empty %prec REDUCE_ON_NEGOP ;

/* ---------------------------------------------------------------- definitions */

/* The definition is entered as soon as its name is read, so that its body
 * can call it. */
DefStart
  : "<def" "Ident"                      { beginDefinition(P, $$, TKdef, $1, $2); }
  ;
DefenvStart
  : "<defenv" "Ident"                   { beginDefinition(P, $$, TKdefenv, $1, $2); }
  ;

DefBlock : DefHead Stmts                { $$ = $1; setBody(P, $$, $2); } ;
DefenvBlock : DefenvHead Stmts          { $$ = $1; setBody(P, $$, $2); } ;
ClassBlock : ClassHead ">" Stmts        { $$ = $1; $$.last = $3.node; } ;
DefInheritBlock : DefInheritHead ">" Stmts
                                        { $$ = $1; setBody(P, $$, $3); } ;
DefenvInheritBlock : DefenvInheritHead ">" Stmts
                                        { $$ = $1; setBody(P, $$, $3); } ;

DefHead : DefStart Params ">"           { $$ = $1; setParams(P, $$, $2); } ;
DefenvHead : DefenvStart Params ">"     { $$ = $1; setParams(P, $$, $2); } ;
DefInheritHead
  : DefStart Params ">" "<Inherit" InheritList
                                        { $$ = $1; setParams(P, $$, $2); classFromDefinition(P, $$, $5); }
  ;
DefenvInheritHead
  : DefenvStart Params ">" "<Inherit" InheritList
                                        { $$ = $1; setParams(P, $$, $2); classFromDefinition(P, $$, $5); }
  ;
ClassHead
  : "<defclass" "Ident" ">" "<Inherit" InheritList
                                        { beginClass(P, $$, $1, $2, $5); }
  ;

/* Parameters are built from the right: each one goes in front. */
Params
  : "Ident" "=" Term PComma Params      { prependParam(P, $$, TKarg, $1, $1.attr.ident, $3.node, $5); }
  | "Ident" PComma Params               { prependParam(P, $$, TKarg, $1, $1.attr.ident, nullptr, $3); }
  | "*" "Ident" PComma Params           { prependParam(P, $$, TKoutparam, $1, $2.attr.ident, nullptr, $4); }
  | "**" "Ident" PComma Params          { prependParam(P, $$, TKidparam, $1, $2.attr.ident, nullptr, $4); }
  | "**" "Ident" "=" Term PComma Params { prependParam(P, $$, TKidparam, $1, $2.attr.ident, $4.node, $6); }
  | "..." PComma Params                 { prependParam(P, $$, TKellipsis, $1, kNoIdent, nullptr, $3); }
  | "@" "Ident" PComma Params           { prependParam(P, $$, TKtupleparam, $1, $2.attr.ident, nullptr, $4); }
  | "@" "this" PComma Params            { prependParam(P, $$, TKtupleparam, $1, idThis, nullptr, $4); }
  | %empty                              { startList($$); }
  ;

InheritList
  : InheritList OptComma "Ident"        { appendNode($$, superEntry(P, $3)); }
  | %empty                              { startList($$); }
  ;

/* After a parameter default, "*" starts an output parameter. */
PComma
  : ","
  | %empty %prec REDUCE_ON_ASTERISK
  ;

/* ---------------------------------------------------------------- arguments */

/* Arguments are built from the right: each one goes in front. */
Args
  : "Ident" "=" Term OptComma Args      { prependArg(P, $$, $1, $1.attr.ident, fixSideEffects(P, $3.node), $5); }
  | Term OptComma Args                  { prependArg(P, $$, $1, kNoIdent, fixSideEffects(P, $1.node), $3); }
  | "HTMLItem" "=" "HTMLItem" Args      { prependArg(P, $$, $1, itemName(P, $1), stringConstant(P, $3), $4); }
  | "HTMLItem" "=" "QuotedString" Args  { prependArg(P, $$, $1, itemName(P, $1), stringConstant(P, $3), $4); }
  | "HTMLItem" Args                     { prependArg(P, $$, $1, itemName(P, $1), stringConstant(P, $1), $2); }
  | "HTMLItem" "=" "(" Expr ")" Args    { prependArg(P, $$, $1, itemName(P, $1), fixSideEffects(P, $4.node), $6); }
  | %empty                              { startList($$); }
  ;

/* ---------------------------------------------------------------- expressions */

SimpleStmt
  : Term "=" Expr                       { $$.node = assignExpr(P, $1, $1, $3); }
  | "Ident" "(" Args ")"                { $$.node = functionCall(P, $1, $3); }
  | Term "." "Ident" "(" Args ")"       { $$.node = methodCall(P, $1, $3, $5); }
  | Term "[" Term "]" "(" Args ")"      { $$.node = indexCall(P, $1, $3, $6); }
  ;

Expr
  : Expr "," Term                       { $$.node = binary(P, 44, $1, $3); }
  | Term "=" Expr                       { $$.node = assignExpr(P, $1, $1, $3); }
  | Term
  ;

Term
  : Term "+" Term                       { $$.node = binary(P, 43, $1, $3); }
  | Term "-" Term                       { $$.node = binary(P, 45, $1, $3); }
  | Term "*" Term                       { $$.node = binary(P, 42, $1, $3); }
  | Term "/" Term                       { $$.node = binary(P, 47, $1, $3); }
  | Term "%" Term                       { $$.node = binary(P, 37, $1, $3); }
  | "-" Term %prec NEGOP                { $$.node = unary(P, 95, $1, $2); }
  | "Integer"                           { $$.node = constant(P, $1, integerValue($1.attr.integer)); }
  | "Real"                              { $$.node = constant(P, $1, realValue($1.attr.real)); }
  | "QuotedString"                      { $$.node = stringConstant(P, $1); }
  | "null"                              { $$.node = constant(P, $1, nullValue()); }
  | "emptytuple"                        { $$.node = constant(P, $1, tupleValue(nullptr)); }
  | "defbody"                           { $$.node = leafNode(P, TKdefbodyval, $1); }
  | "this"                              { $$.node = leafNode(P, TKthis, $1); }
  | "parent"                            { $$.node = leafNode(P, TKparent, $1); }
  | "creator"                           { $$.node = leafNode(P, TKcreator, $1); }
  | Term "[" Term "]" %prec REDUCE_ON_PAR
                                        { $$.node = indexExpr(P, $1, $3); }
  | Term "." "Ident" %prec REDUCE_ON_PAR
                                        { $$.node = selectExpr(P, $1, $3); }
  | "(" Expr ")"                        { $$.node = $2.node; }
  | "Ident" %prec REDUCE_ON_PAR         { $$.node = nameExpr(P, $1); }
  | "true"                              { $$.node = constant(P, $1, booleanValue(true)); }
  | "false"                             { $$.node = constant(P, $1, booleanValue(false)); }
  | Term "<" Term                       { $$.node = binary(P, 60, $1, $3); }
  | Term "&gt;" Term                    { $$.node = binary(P, 62, $1, $3); }
  | Term "<=" Term                      { $$.node = binary(P, 108, $1, $3); }
  | Term ">=" Term                      { $$.node = binary(P, 103, $1, $3); }
  | Term "==" Term                      { $$.node = binary(P, 101, $1, $3); }
  | Term "!=" Term                      { $$.node = binary(P, 35, $1, $3); }
  | Term "&&" Term                      { $$.node = binary(P, 110, $1, $3); }
  | Term "||" Term                      { $$.node = binary(P, 111, $1, $3); }
  | "!" Term %prec NOTOP                { $$.node = unary(P, 33, $1, $2); }
  | "Ident" "(" Args ")"                { $$.node = functionCall(P, $1, $3); }
  | Term "." "Ident" "(" Args ")"       { $$.node = methodCall(P, $1, $3, $5); }
  | Term "[" Term "]" "(" Args ")"      { $$.node = indexCall(P, $1, $3, $6); }
  ;

/* A condition is a term without arithmetic, numbers, strings and the value
 * words at its top: <if a + 1> is a syntax error, <if (a + 1)> is not. */
Cond
  : Term "[" Term "]"                   { $$.node = indexExpr(P, $1, $3); }
  | Term "." "Ident"                    { $$.node = selectExpr(P, $1, $3); }
  | "(" Expr ")"                        { $$.node = $2.node; }
  | "Ident"                             { $$.node = nameExpr(P, $1); }
  | "true"                              { $$.node = constant(P, $1, booleanValue(true)); }
  | "false"                             { $$.node = constant(P, $1, booleanValue(false)); }
  | Term "<" Term                       { $$.node = binary(P, 60, $1, $3); }
  | Term "&gt;" Term                    { $$.node = binary(P, 62, $1, $3); }
  | Term "<=" Term                      { $$.node = binary(P, 108, $1, $3); }
  | Term ">=" Term                      { $$.node = binary(P, 103, $1, $3); }
  | Term "==" Term                      { $$.node = binary(P, 101, $1, $3); }
  | Term "!=" Term                      { $$.node = binary(P, 35, $1, $3); }
  | Term "&&" Term                      { $$.node = binary(P, 110, $1, $3); }
  | Term "||" Term                      { $$.node = binary(P, 111, $1, $3); }
  | "!" Term                            { $$.node = unary(P, 33, $1, $2); }
  | "Ident" "(" Args ")"                { $$.node = functionCall(P, $1, $3); }
  | Term "." "Ident" "(" Args ")"       { $$.node = methodCall(P, $1, $3, $5); }
  | Term "[" Term "]" "(" Args ")"      { $$.node = indexCall(P, $1, $3, $6); }
  ;

%%
