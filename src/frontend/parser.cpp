// The parser's driver: an LALR(1) automaton over bison's tables (built from
// grammar.y), with error recovery by continuation:
//
//   1. "syntax error" at the token that cannot be shifted;
//   2. "Syntax error, expected tokens" with every token the parser could
//      shift here (after any reductions), by increasing number;
//   3. the restart set: the tokens acceptable in every configuration passed
//      while completing the page with continuation tokens; tokens are
//      skipped until one of them arrives ("restart point" when any was);
//   4. repair: while the token cannot be shifted, the continuation token is
//      inserted ("token inserted") and shifted.
//
// The continuation token of a configuration is the acceptable token after
// which the page can be completed with the fewest tokens; ties go to the
// lowest token number. The completion cost is computed from the LR(0) items
// of the states on the stack (kernel items recovered from the tables).
#include "frontend/parser.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/dynarray.h"
#include "core/messages.h"
#include "core/pool.h"
#include "core/predefined_idents.h"
#include "frontend/parse_actions.h"
#include "frontend/tokens.h"

namespace {
#include "frontend/grammar_tables.h"
} // namespace

namespace {

using namespace grammar;

constexpr std::size_t kInitialStackEntries = 100;
constexpr std::size_t kExpectedListLength = 255;
// Moves per error beyond which the repair gives up, on top of four for each
// entry of the stack (a guard: completing a page takes far fewer).
constexpr std::size_t kExtraMoves = 1000;
constexpr int kNoCost = 1 << 28;

// ------------------------------------------------------------ tables

int symbolOf(int token) {
  if (token < 0 || token > kMaxToken) return 2; // "invalid token"
  return translate[token];
}

struct Action {
  enum Kind { Shift, Reduce, Error } kind;
  int target; // the state shifted to, or the rule reduced
};

Action defaultAction(int state) {
  int rule = defact[state];
  return rule == 0 ? Action{Action::Error, 0} : Action{Action::Reduce, rule};
}

// What the automaton does in `state` with the symbol `symbol` ahead.
Action actionFor(int state, int symbol) {
  int n = pact[state];
  if (n == kPactNinf) return defaultAction(state);
  n += symbol;
  if (n < 0 || n > kLast || check[n] != symbol) return defaultAction(state);
  n = table[n];
  if (n > 0) return {Action::Shift, n};
  if (n == 0 || n == kTableNinf) return {Action::Error, 0};
  return {Action::Reduce, -n};
}

// A state that reduces without looking at the next token.
bool reducesAlone(int state) { return pact[state] == kPactNinf; }

int gotoState(int state, int lhs) {
  int nt = lhs - kSymbolTokens;
  int n = pgoto[nt] + state;
  if (n >= 0 && n <= kLast && check[n] == state) return table[n];
  return defgoto[nt];
}

// ------------------------------------------------------------ the grammar's items

int ruleLength(int rule) { return r2[rule]; }
int ruleSymbol(int rule, int i) { return rhs[prhs[rule] + i]; }
bool isTerminal(int symbol) { return symbol < kSymbolTokens; }

struct KernelItem {
  int rule;
  int lhs;  // nonterminal symbol
  int dot;  // symbols before the dot (at least 1, but in state 0)
  int rest; // fewest tokens the symbols after the dot derive
  bool accepts; // the item of the start rule
  bool complete() const { return dot == ruleLength(rule) && !accepts; }
};

struct GrammarInfo {
  std::vector<std::vector<KernelItem>> kernel;                 // by state
  std::vector<std::vector<std::pair<int, int>>> nonterminalGotos; // by state: (nonterminal, state)
};

std::vector<int> shortestDerivations() {
  std::vector<int> length(kSymbolTokens + kNonterminals, kNoCost);
  for (int s = 0; s < kSymbolTokens; ++s) length[s] = 1;
  for (bool changed = true; changed;) {
    changed = false;
    for (int r = 1; r <= kRules; ++r) {
      int sum = 0;
      for (int i = 0; i < ruleLength(r) && sum < kNoCost; ++i) sum = std::min(kNoCost, sum + length[ruleSymbol(r, i)]);
      if (sum < length[r1[r]]) {
        length[r1[r]] = sum;
        changed = true;
      }
    }
  }
  return length;
}

using Item = std::pair<int, int>; // rule, dot

std::vector<Item> closure(const std::vector<Item> &kernel, const std::vector<std::vector<int>> &rulesOf) {
  std::vector<Item> items = kernel;
  std::vector<bool> added(kSymbolTokens + kNonterminals, false);
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto [rule, dot] = items[i];
    if (dot >= ruleLength(rule)) continue;
    int symbol = ruleSymbol(rule, dot);
    if (isTerminal(symbol) || added[symbol]) continue;
    added[symbol] = true;
    for (int r : rulesOf[symbol - kSymbolTokens]) items.push_back({r, 0});
  }
  return items;
}

// Recovers the LR(0) kernel of every reachable state by walking the
// automaton's transitions from the start state.
GrammarInfo buildGrammarInfo() {
  std::vector<int> shortest = shortestDerivations();
  std::vector<std::vector<int>> rulesOf(kNonterminals);
  for (int r = 1; r <= kRules; ++r) rulesOf[r1[r] - kSymbolTokens].push_back(r);
  std::vector<std::vector<Item>> kernels(kStates);
  std::vector<bool> seen(kStates, false);
  GrammarInfo info;
  info.kernel.resize(kStates);
  info.nonterminalGotos.resize(kStates);
  kernels[0] = {{1, 0}};
  seen[0] = true;
  std::vector<int> queue{0};
  for (std::size_t q = 0; q < queue.size(); ++q) {
    int state = queue[q];
    std::vector<Item> items = closure(kernels[state], rulesOf);
    std::vector<bool> done(kSymbolTokens + kNonterminals, false);
    for (auto [rule, dot] : items) {
      if (dot >= ruleLength(rule)) continue;
      int symbol = ruleSymbol(rule, dot);
      if (done[symbol]) continue;
      done[symbol] = true;
      int target;
      if (isTerminal(symbol)) {
        Action a = actionFor(state, symbol);
        if (a.kind != Action::Shift) continue; // removed by a precedence
        target = a.target;
      } else {
        target = gotoState(state, symbol);
        info.nonterminalGotos[state].push_back({symbol, target});
      }
      if (seen[target]) continue;
      seen[target] = true;
      for (auto [r, d] : items)
        if (d < ruleLength(r) && ruleSymbol(r, d) == symbol) kernels[target].push_back({r, d + 1});
      queue.push_back(target);
    }
  }
  for (int s = 0; s < kStates; ++s)
    for (auto [rule, dot] : kernels[s]) {
      int rest = 0;
      for (int i = dot; i < ruleLength(rule); ++i) rest = std::min(kNoCost, rest + shortest[ruleSymbol(rule, i)]);
      info.kernel[s].push_back({rule, r1[rule], dot, rest, rule == 1});
    }
  return info;
}

const GrammarInfo &grammarInfo() {
  static const GrammarInfo info = buildGrammarInfo();
  return info;
}

// ------------------------------------------------------------ simulated stacks

// A configuration for looking ahead: the real state stack up to baseDepth,
// with the states pushed since on top. Popping below baseDepth lowers it.
struct SimStack {
  const std::int16_t *base;
  std::size_t baseDepth;
  std::vector<int> overlay;

  std::size_t depth() const { return baseDepth + overlay.size(); }
  int at(std::size_t level) const { return level < baseDepth ? base[level] : overlay[level - baseDepth]; }
  int top() const { return at(depth() - 1); }
  void pop(std::size_t n) {
    std::size_t fromOverlay = std::min(n, overlay.size());
    overlay.resize(overlay.size() - fromOverlay);
    baseDepth -= n - fromOverlay;
  }
  void push(int state) { overlay.push_back(state); }
};

// Reduces by `rule`, whatever the next token.
void simulateReduction(SimStack &s, int rule) {
  s.pop(ruleLength(rule));
  s.push(gotoState(s.top(), r1[rule]));
}

// Performs the reductions `symbol` causes and shifts it; false when the
// configuration cannot take it.
bool simulate(SimStack &s, int symbol) {
  for (;;) {
    Action a = actionFor(s.top(), symbol);
    if (a.kind == Action::Error) return false;
    if (a.kind == Action::Shift) {
      s.push(a.target);
      return true;
    }
    s.pop(ruleLength(a.target));
    s.push(gotoState(s.top(), r1[a.target]));
  }
}

// ------------------------------------------------------------ completion costs

// cost[level][nonterminal]: the fewest tokens that complete the page once
// `nonterminal` has been reduced onto the stack up to `level`. Entries of the
// real stack stay valid until that level is popped.
struct CostTable {
  std::vector<int> real; // levels of the real stack, kNonterminals entries each
  std::size_t validLevels = 0;
};

int add(int a, int b) { return std::min(kNoCost, a + b); }

// The costs of one level from those below it. `below(level, nt)` gives a
// lower level's cost.
template <class Below> void costsOfLevel(int state, std::size_t level, int *out, Below below) {
  const GrammarInfo &info = grammarInfo();
  const auto &gotos = info.nonterminalGotos[state];
  for (auto [nt, target] : gotos) out[nt - kSymbolTokens] = kNoCost;
  for (bool changed = true; changed;) {
    changed = false;
    for (auto [nt, target] : gotos) {
      int best = out[nt - kSymbolTokens];
      for (const KernelItem &item : info.kernel[target]) {
        int parent;
        if (item.accepts) parent = 0;
        else if (item.dot == 1) parent = out[item.lhs - kSymbolTokens];
        else parent = below(level + 1 - item.dot, item.lhs);
        best = std::min(best, add(item.rest, parent));
      }
      if (best < out[nt - kSymbolTokens]) {
        out[nt - kSymbolTokens] = best;
        changed = true;
      }
    }
  }
}

using TokenBits = std::bitset<kTokenCount>;

struct Recovery {
  CostTable costs;
  std::vector<int> scratch; // levels above a simulation's base
  // A stamp for every entry pushed on the real stack: a level whose stamp
  // is unchanged holds the same states below it as when it was stamped.
  std::vector<std::uint64_t> stamps;
  std::uint64_t lastStamp = 0;
  struct Completion {
    std::uint64_t stamp;
    TokenBits tokens;
  };
  std::unordered_map<std::string, Completion> completions; // by restartKey

  void forgetAbove(std::size_t depth) { costs.validLevels = std::min(costs.validLevels, depth); }

  void pushed(std::size_t level) {
    if (stamps.size() <= level) stamps.resize(level + 1);
    stamps[level] = ++lastStamp;
  }

  // A configuration is named by its real states (how many, checked by the
  // stamp of the topmost) and the states simulated on top of them; only
  // configurations with a few simulated states are remembered.
  static constexpr std::size_t kRememberedOverlay = 8;
  static bool restartKey(const SimStack &s, std::string &key) {
    if (s.overlay.size() > kRememberedOverlay) return false;
    key.assign(reinterpret_cast<const char *>(&s.baseDepth), sizeof s.baseDepth);
    for (int state : s.overlay) key.append(reinterpret_cast<const char *>(&state), sizeof state);
    return true;
  }
  std::uint64_t stampBelow(const std::string &key) const {
    std::size_t base;
    std::memcpy(&base, key.data(), sizeof base);
    return base == 0 ? 0 : stamps[base - 1];
  }
  const TokenBits *knownCompletion(const std::string &key) const {
    auto found = completions.find(key);
    if (found == completions.end() || found->second.stamp != stampBelow(key)) return nullptr;
    return &found->second.tokens;
  }
  void rememberCompletion(const std::string &key, const TokenBits &tokens) {
    completions[key] = Completion{stampBelow(key), tokens};
  }

  void computeReal(const std::int16_t *states, std::size_t upTo) {
    if (costs.real.size() < upTo * kNonterminals) costs.real.resize(upTo * kNonterminals * 2, kNoCost);
    for (std::size_t level = costs.validLevels; level < upTo; ++level)
      costsOfLevel(states[level], level, &costs.real[level * kNonterminals],
                   [&](std::size_t l, int nt) { return costs.real[l * kNonterminals + nt - kSymbolTokens]; });
    costs.validLevels = std::max(costs.validLevels, upTo);
  }

  // The fewest tokens that complete the page from this configuration.
  int cost(const SimStack &s) {
    std::size_t top = s.depth() - 1;
    std::size_t realLevels = std::min(s.baseDepth, top);
    computeReal(s.base, realLevels);
    std::size_t first = realLevels;
    scratch.assign((top - first + 1) * kNonterminals, kNoCost);
    auto below = [&](std::size_t l, int nt) {
      if (l < first) return costs.real[l * kNonterminals + nt - kSymbolTokens];
      return scratch[(l - first) * kNonterminals + nt - kSymbolTokens];
    };
    for (std::size_t level = first; level < top; ++level)
      costsOfLevel(s.at(level), level, &scratch[(level - first) * kNonterminals], below);
    int best = kNoCost;
    for (const KernelItem &item : grammarInfo().kernel[s.top()])
      best = std::min(best, add(item.rest, item.accepts ? 0 : below(top - item.dot, item.lhs)));
    return best;
  }
};

// ------------------------------------------------------------ the driver

struct Driver {
  Parser P;
  Recovery recovery;
  std::size_t valueCapacity;

  explicit Driver(RequestContext &ctx) : P{ctx, nullptr, nullptr, kInitialStackEntries, 0, -1, {}, false,
                                           nullptr, nullptr, nullptr},
                                         valueCapacity(kInitialStackEntries) {
    MakeArray(ctx, P.states, P.capacity);
    MakeArray(ctx, P.values, valueCapacity);
    if (!P.states || !P.values) memoryLimitExceeded(ctx);
  }
  ~Driver() {
    FreeArray(P.ctx, P.states, P.capacity);
    FreeArray(P.ctx, P.values, valueCapacity);
  }

  SimStack simStack() const { return SimStack{P.states, P.depth, {}}; }
  int top() const { return P.states[P.depth - 1]; }

  void push(int state, const ParseValue &value) {
    if (P.depth == P.capacity) ExtendArray(P.ctx, P.states, P.capacity);
    if (P.depth == valueCapacity) ExtendArray(P.ctx, P.values, valueCapacity);
    if (!P.states || !P.values) memoryLimitExceeded(P.ctx);
    P.states[P.depth] = static_cast<std::int16_t>(state);
    P.values[P.depth] = value;
    recovery.pushed(P.depth);
    ++P.depth;
  }

  void readToken() {
    if (P.token >= 0) return;
    P.token = nextToken(P.ctx);
    P.attr = tokenAttribute(P.ctx);
  }

  ParseValue tokenValue(const TokenAttribute &attr) const {
    ParseValue v{};
    v.attr = attr;
    return v;
  }

  void reduce(int rule) {
    int length = ruleLength(rule);
    ParseValue result{};
    if (length > 0) result = P.values[P.depth - length];
    else result.attr.pos = P.token >= 0 ? P.attr.pos : kNoPosition;
    grammarAction(rule, &P.values[P.depth - 1], result, P);
    P.depth -= length;
    recovery.forgetAbove(P.depth);
    push(gotoState(top(), r1[rule]), result);
  }

  // Reduces as `token` demands and shifts it with `attr`.
  void feed(int token, const TokenAttribute &attr) {
    int symbol = symbolOf(token);
    for (;;) {
      Action a = actionFor(top(), symbol);
      if (a.kind == Action::Shift) {
        push(a.target, tokenValue(attr));
        return;
      }
      if (a.kind == Action::Error) return; // never for a token found acceptable
      reduce(a.target);
    }
  }

  bool acceptable(const SimStack &s, int token) {
    SimStack copy = s;
    return simulate(copy, symbolOf(token));
  }

  // One step of completing the page: a continuation token to insert, or,
  // where the precedences leave no token that brings the end nearer (after
  // <callenv a / b every "." binds to b), a reduction the grammar allows.
  struct Move {
    int token = -1; // the token inserted
    int rule = 0;   // else the rule reduced
    bool none() const { return token < 0 && rule == 0; }
  };
  struct Step {
    TokenBits acceptable;
    Move move;
  };

  // The tokens a configuration can take, and the move that completes the
  // page soonest: the acceptable token after which the fewest tokens are
  // needed (the lowest number among equals).
  Step examine(const SimStack &s) {
    Step step;
    int bestCost = kNoCost + 1;
    for (int token = 0; token < kTokenCount; ++token) {
      SimStack copy = s;
      if (!simulate(copy, symbolOf(token))) continue;
      step.acceptable.set(token);
      int cost = recovery.cost(copy);
      if (cost < bestCost) {
        step.move.token = token;
        bestCost = cost;
      }
    }
    int now = recovery.cost(s);
    if (bestCost < now) return step;
    int bestReduction = kNoCost + 1;
    for (const KernelItem &item : grammarInfo().kernel[s.top()]) {
      if (!item.complete()) continue;
      SimStack copy = s;
      simulateReduction(copy, item.rule);
      int cost = recovery.cost(copy);
      if (cost <= now && cost < bestReduction) {
        step.move = Move{-1, item.rule};
        bestReduction = cost;
      }
    }
    return step;
  }

  std::size_t moveLimit() const { return 4 * P.depth + kExtraMoves; }

  void reportExpected(Position pos) {
    std::string list;
    SimStack s = simStack();
    for (int token = 0; token < kTokenCount; ++token) {
      if (!acceptable(s, token)) continue;
      std::size_t length = std::strlen(tokenName(token)) + 1;
      if (list.size() + length > kExpectedListLength) break;
      list += tokenName(token);
      list += ' ';
    }
    addMessageWithInfo(P.ctx, kExpectedTokens, MessageClass::Information, pos, InfoClass::Text, list.c_str());
  }

  // The tokens acceptable along the completion of the page. The completion
  // from a configuration whose states below the top are all real depends on
  // nothing else, so what it adds is remembered for later errors.
  TokenBits restartSet() {
    SimStack s = simStack();
    std::vector<TokenBits> passed;               // acceptable tokens of each configuration passed
    std::vector<std::pair<std::string, std::size_t>> keys; // remembered configurations met, by step
    TokenBits rest;                              // what a remembered completion adds at the end
    for (std::size_t steps = 0, limit = moveLimit(); steps < limit; ++steps) {
      std::string key;
      if (recovery.restartKey(s, key)) {
        if (const TokenBits *known = recovery.knownCompletion(key)) {
          rest = *known;
          break;
        }
        keys.push_back({key, passed.size()});
      }
      Step step = examine(s);
      passed.push_back(step.acceptable);
      if (step.move.none() || step.move.token == TokEndOfFile) break;
      if (step.move.rule) simulateReduction(s, step.move.rule);
      else simulate(s, symbolOf(step.move.token));
    }
    TokenBits set = rest;
    set.set(TokEndOfFile);
    for (std::size_t i = passed.size(); i-- > 0;) {
      set |= passed[i];
      while (!keys.empty() && keys.back().second == i) {
        recovery.rememberCompletion(keys.back().first, set);
        keys.pop_back();
      }
    }
    return set;
  }

  // Steps 1-4 of the recovery; false when the repair gives up.
  bool recover() {
    if (!P.repairing) {
      Position pos = P.attr.pos;
      addMessage(P.ctx, kSyntaxError, MessageClass::Error, pos);
      reportExpected(pos);
      TokenBits restart = restartSet();
      bool skipped = false;
      while (P.token >= kTokenCount || !restart.test(P.token)) {
        P.token = -1;
        readToken();
        skipped = true;
      }
      if (skipped) addMessage(P.ctx, kRestartPoint, MessageClass::Information, P.attr.pos);
      P.repairing = true;
    }
    for (std::size_t moves = 0, limit = moveLimit(); !acceptable(simStack(), P.token); ++moves) {
      Move move = examine(simStack()).move;
      if (move.none() || moves == limit) return false;
      if (move.rule) {
        reduce(move.rule);
        continue;
      }
      addMessageWithInfo(P.ctx, kTokenInserted, MessageClass::Repair, P.attr.pos, InfoClass::Text,
                         tokenName(move.token));
      feed(move.token, defaultAttribute(move.token));
    }
    return true;
  }

  Node *run() {
    push(0, ParseValue{});
    for (;;) {
      int state = top();
      if (state == kFinalState) break;
      if (reducesAlone(state)) {
        Action a = defaultAction(state);
        if (a.kind == Action::Reduce) {
          reduce(a.target);
          continue;
        }
      }
      readToken();
      Action a = actionFor(state, symbolOf(P.token));
      if (a.kind == Action::Shift) {
        push(a.target, tokenValue(P.attr));
        P.token = -1;
        P.repairing = false;
      } else if (a.kind == Action::Reduce) {
        reduce(a.target);
      } else if (!recover()) {
        break;
      }
    }
    return result();
  }

  Node *result() {
    if (!P.inits) return P.page;
    P.initsLast->next = P.page;
    return P.inits;
  }
};

} // namespace

Node *parsePage(RequestContext &ctx) {
  beginDefinitionScope(ctx);
  Driver driver(ctx);
  return driver.run();
}

Node *parsePageFile(RequestContext &ctx) {
  setCompiledClean(ctx);
  return parsePage(ctx);
}
