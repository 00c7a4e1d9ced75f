#include "core/ScriptInterpreter.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/CANExports.h"
#include "core/Device.h"
#include "core/DriveCommand.h"
#include "core/ExprNode.h"
#include "core/Param.h"
#include "core/ParamTable.h"
#include "core/Port.h"
#include "core/RequestRegistry.h"
#include "core/ScriptRun.h"
#include "platform/Clock.h"
#include "vexo.h"

namespace {
constexpr int kTextConsumed = -512;
constexpr int kMaxIdentifier = 15;

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the identifier at s (a lower-case letter, then lower-case
// letters and digits), copied to out; 0 when none stands there or when it is
// longer than kMaxIdentifier characters.
int ReadIdentifier(const char* s, char (&out)[kMaxIdentifier + 1]) {
  if (!IsLower(s[0])) return 0;
  int n = 1;
  while (IsLower(s[n]) || IsDigit(s[n])) {
    if (++n > kMaxIdentifier) return 0;
  }
  memcpy(out, s, size_t(n));
  out[n] = 0;
  return n;
}

// A standard decimal reading of the number text at first (exponent part
// included), independent of the host's locale.
double ReadDecimal(const char* first, const char* last) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // The text is at most 256 characters long, so only its exponent can put
    // it out of range: a negative one underflows, a positive one overflows.
    const char* e = first;
    while (e < ptr && *e != 'e' && *e != 'E') e++;
    return (e + 1 < ptr && e[1] == '-') ? 0.0 : HUGE_VAL;
  }
  return v;
}
}  // namespace

int (*ScriptInterpreter::canBaudRate)(int, bool) = SetCANBaudRate;

ScriptInterpreter::ScriptInterpreter(Device* device_, Port* port_, ParamTable* table_)
    : device(device_), port(port_), table(table_) {}

ScriptInterpreter::~ScriptInterpreter() = default;

bool ScriptInterpreter::Compare(double a, int op, double b) {
  switch (op) {
    case Equal: return a == b;
    case Greater: return a > b;
    case Less: return a < b;
    default: return false;
  }
}

double ScriptInterpreter::RoundHalfAwayFromZero(double x) {
  // Done in double arithmetic, so values beyond the int range round by the
  // same rule instead of overflowing.
  double i = std::trunc(x);
  if (std::fabs(x - i) >= 0.5) i += x > 0 ? 1.0 : -1.0;
  return i + 0.0;  // no negative zero
}

namespace {
static_assert(ScriptInterpreter::MaxScript == ScriptRun::MaxScript, "a script fits its run");

// Copies into run the script of the entry that nameOrText names, or, when
// no entry with a script is named so, nameOrText itself as a text. False
// (nothing copied) for a text longer than MaxScript. *entry: the entry's
// index, -1 for none.
bool LoadScript(const ParamTable& table, const char* nameOrText, ScriptRun& run, int* entry) {
  const char* text = nameOrText;
  *entry = table.FindByName(nameOrText);
  if (*entry >= 0 && table.At(*entry)->script) text = table.At(*entry)->script;
  size_t len = strnlen(text, ScriptRun::MaxScript + 1);
  if (len > size_t(ScriptRun::MaxScript)) return false;
  memcpy(run.scriptText, text, len);
  run.scriptText[len] = 0;
  return true;
}

// What Run's answer and the run's error come to for the caller.
int Outcome(const ScriptRun& run, int r) {
  if (r == kTextConsumed && run.error == 0) return 0;
  return run.error != 0 ? run.error : r;
}
}  // namespace

int ScriptInterpreter::Execute(const char* nameOrText, int mode, int noRead, int dryRun) {
  if (!nameOrText) return VEXO_ERR_NULL_SCRIPT;
  if (!table) return VEXO_ERR_NOT_SET_UP;
  ScriptRun run(mode, noRead, dryRun, port, device ? device->slot : -1);
  int entry;
  if (!LoadScript(*table, nameOrText, run, &entry)) return VEXO_ERR_SCRIPT_NOT_CONSUMED;
  return Outcome(run, Run(run, entry));
}

int ScriptInterpreter::Convert(const char* name, double* result) {
  if (!name || !result) return VEXO_ERR_NULL_SCRIPT;
  if (!table) return VEXO_ERR_NOT_SET_UP;
  // The register starts as "val" and is handed back whatever the run does,
  // also when nothing runs.
  *result = table->ValueRegisterParam()->GetValue();
  // As in Execute: a name that finds no script (one that shadows a
  // built-in, say) is run as the text itself.
  ScriptRun run(Read, 1, 0, port, device ? device->slot : -1);
  int entry;
  if (!LoadScript(*table, name, run, &entry)) return VEXO_ERR_SCRIPT_NOT_CONSUMED;
  run.ownValue = true;
  run.value = *result;
  int r = Run(run, entry);
  *result = run.value;
  return Outcome(run, r);
}

double ScriptInterpreter::ValueOf(const ScriptRun& run, int index) const {
  if (index == ParamTable::ValueRegister && run.ownValue) return run.value;
  const Param* p = table->At(index);
  return p ? p->GetValue() : 0.0;
}

void ScriptInterpreter::Assign(ScriptRun& run, int index, double v) {
  if (index == ParamTable::ValueRegister && run.ownValue) {
    run.value = v;
    return;
  }
  if (Param* p = table->At(index)) p->SetValue(v);
}

int ScriptInterpreter::Run(ScriptRun& run, int entryIndex) {
  (void)entryIndex;
  if (!ParseBlock(run, true)) return VEXO_ERR_SCRIPT_BLOCK;
  while (ParseSection(run)) {
  }
  return run.At() == 0 ? kTextConsumed : VEXO_ERR_SCRIPT_NOT_CONSUMED;
}

bool ScriptInterpreter::ParseSection(ScriptRun& run) {
  bool clean = run.error == 0;
  struct Header {
    const char* text;
    bool execute;
  };
  const Header headers[] = {
      {"ON_READ\n", run.mode == Read && clean},
      {"ON_WRITE\n", (run.mode == WriteSave || run.mode == WriteNoSave) && clean},
      {"ON_STREAM_REQ\n", run.mode == StreamRequest && clean},
      {"ON_ERROR\n", run.error == VEXO_DIVISION_BY_ZERO},
  };
  for (const Header& h : headers) {
    if (run.StartsWith(h.text)) {
      run.scriptPos += int(strlen(h.text));
      return ParseBlock(run, h.execute);
    }
  }
  return false;
}

bool ScriptInterpreter::ParseBlock(ScriptRun& run, bool execute) {
  for (;;) {
    if (!ParseStatement(run, execute)) return true;
    if (run.At() != '\n') return false;  // a carriage return without its line feed
    run.scriptPos++;
  }
}

bool ScriptInterpreter::ParseStatement(ScriptRun& run, bool execute) {
  using Form = bool (ScriptInterpreter::*)(ScriptRun&, bool);
  static const Form forms[] = {&ScriptInterpreter::ParseAssignment, &ScriptInterpreter::ParseCommand,
                               &ScriptInterpreter::ParseIf, &ScriptInterpreter::ParseWriteCmd,
                               &ScriptInterpreter::ParseWriteShort};
  // A form that is recognised but not followed by a line end lets the later
  // forms try from where it stopped.
  for (Form f : forms)
    if ((this->*f)(run, execute) && LineEnd(run)) return true;
  return LineEnd(run);
}

bool ScriptInterpreter::LineEnd(ScriptRun& run) {
  char c = run.At();
  if (c == '\n') return true;
  if (c == '\r') {
    run.scriptPos++;
    return true;
  }
  if (c == '/' && run.scriptText[run.scriptPos + 1] == '/') {
    while (run.At() != 0 && run.At() != '\n') run.scriptPos++;
    return run.At() == '\n';
  }
  return false;
}

int ScriptInterpreter::ParseIdentifier(ScriptRun& run) {
  char name[kMaxIdentifier + 1];
  int n = ReadIdentifier(run.scriptText + run.scriptPos, name);
  if (n == 0) return -1;
  int index = table->FindOrAddVariable(name);
  if (index < 0) return -1;
  run.scriptPos += n;
  return index;
}

bool ScriptInterpreter::ParseAssignment(ScriptRun& run, bool execute) {
  int start = run.scriptPos;
  int index = ParseIdentifier(run);
  if (index < 0) return false;
  if (run.At() != '=') {
    run.scriptPos = start;
    return false;
  }
  run.scriptPos++;
  double v = EvaluateExpression(run, !execute);
  if (v == NoValue) {
    run.scriptPos = start;
    return false;
  }
  if (execute) Assign(run, index, v);
  return true;
}

bool ScriptInterpreter::ParseCommand(ScriptRun& run, bool execute) {
  int start = run.scriptPos;
  Command kind;
  if (run.StartsWith("READ ")) {
    run.scriptPos += 5;
    kind = Command::Read;
  } else if (run.StartsWith("WRITE ")) {
    run.scriptPos += 6;
    kind = run.mode == WriteSave ? Command::WriteSave : Command::WriteNoSave;
  } else if (run.StartsWith("RETURN ")) {
    run.scriptPos += 7;
    kind = Command::Return;
  } else {
    return false;
  }
  int index = ParseIdentifier(run);
  if (index < 0) {
    run.scriptPos = start;
    return false;
  }
  if (execute) ExecuteCommand(run, kind, index);
  return true;
}

namespace {
// At a "//" the comment runs to the line feed: steps over it.
void SkipComment(ScriptRun& run) {
  if (run.At() != '/' || run.scriptText[run.scriptPos + 1] != '/') return;
  while (run.At() != 0 && run.At() != '\n') run.scriptPos++;
}

// An if or WRITE_CMD that stops at a "//" before its operands are complete
// must not end there as a commented line (the block would then run without
// its condition, or the command vanish): stop on the second slash, where no
// line end stands, so the line is a syntax error.
bool CutShort(ScriptRun& run) {
  if (run.At() == '/' && run.scriptText[run.scriptPos + 1] == '/') run.scriptPos++;
  return false;
}
}  // namespace

bool ScriptInterpreter::ParseIf(ScriptRun& run, bool execute) {
  if (!run.StartsWith("if ")) return false;
  run.scriptPos += 3;
  double a = EvaluateExpression(run, !execute);
  if (a == NoValue) return CutShort(run);
  char c = run.At();
  Comparison op = c == '=' ? Equal : c == '>' ? Greater : c == '<' ? Less : NoComparison;
  if (op == NoComparison) return CutShort(run);
  run.scriptPos++;
  double b = EvaluateExpression(run, !execute);
  if (b == NoValue) return CutShort(run);
  bool holds = execute && Compare(a, op, b);
  SkipComment(run);
  if (run.At() != '\n') return false;
  run.scriptPos++;
  if (!ParseBlock(run, holds)) return false;
  if (run.StartsWith("else")) {
    run.scriptPos += 4;
    SkipComment(run);
    if (run.At() != '\n') return false;
    run.scriptPos++;
    if (!ParseBlock(run, execute && !holds)) return false;
  }
  if (!run.StartsWith("fi")) return false;
  run.scriptPos += 2;
  return true;
}

bool ScriptInterpreter::ParseWriteCmd(ScriptRun& run, bool execute) {
  if (!run.StartsWith("WRITE_CMD ")) return false;
  run.scriptPos += 10;
  double cmd = EvaluateExpression(run, !execute);
  if (cmd == NoValue || run.At() != ' ') return CutShort(run);
  run.scriptPos++;
  int index = ParseIdentifier(run);
  if (index < 0 || run.At() != ' ') return CutShort(run);
  run.scriptPos++;
  double value = EvaluateExpression(run, !execute);
  if (value == NoValue) return CutShort(run);
  if (execute && run.port) run.port->SendCommandEx(TruncToInt(cmd), table->At(index)->address, TruncToInt(value));
  return true;
}

bool ScriptInterpreter::ParseWriteShort(ScriptRun& run, bool execute) {
  int start = run.scriptPos;
  if (!run.StartsWith("WRITE_SHORT ")) return false;
  run.scriptPos += 12;
  double cmd = EvaluateExpression(run, !execute);
  if (cmd == NoValue) {
    run.scriptPos = start;
    return false;
  }
  if (execute && run.error == 0 && run.port) run.port->SendCommand(TruncToInt(cmd));
  return true;
}

void ScriptInterpreter::ExecuteCommand(ScriptRun& run, Command kind, int entryIndex) {
  Param* p = table->At(entryIndex);
  if (!p) return;
  switch (kind) {
    case Command::Read: {
      if (run.noRead || !run.port) return;
      Requests::Request* request = PendingRequests.Register(DriveCommand::Value, p->address, p, run.slot);
      // A request that could not be sent gets no reply: fail now rather than
      // hold the device's lock for the whole wait.
      Port* port = run.port;
      auto send = [port, p] { return port->SendCommandEx(DriveCommand::Read, p->address, 0) == 0; };
      if (!port->SendAndWaitReply(request, send, ReadTimeoutMs)) run.error = VEXO_ERR_NO_REPLY;
      PendingRequests.Remove(request);
      return;
    }
    case Command::WriteSave:
    case Command::WriteNoSave: {
      if (run.dryRun || !run.port) return;
      if (p->is32 && strcmp(p->name, "ip15") == 0 && canBaudRate) canBaudRate(TruncToInt(p->GetValue()), true);
      bool noSave = kind == Command::WriteNoSave;
      int raw = p->GetRaw();
      if (p->is32)
        run.port->WriteLong(p->address, raw, noSave);
      else
        run.port->WriteShort(p->address, raw, noSave);
      if (!noSave) Clock::SleepMs(30);  // the drive stores the value meanwhile
      return;
    }
    case Command::Return:
      Assign(run, ParamTable::ValueRegister, ValueOf(run, entryIndex));
      return;
  }
}

double ScriptInterpreter::EvaluateExpression(ScriptRun& run, bool parseOnly) {
  size_t n = strnlen(run.scriptText + run.scriptPos, ScriptRun::MaxExpression);
  memcpy(run.exprText, run.scriptText + run.scriptPos, n);
  run.exprText[n] = 0;
  run.exprPos = 0;
  double v = EvaluateText(run, parseOnly);
  run.scriptPos += run.exprPos;
  return v;
}

double ScriptInterpreter::EvaluateText(ScriptRun& run, bool parseOnly) {
  double result = NoValue;
  if (ParseExpression(run)) {
    ExprNode* root = new ExprNode();
    BuildTree(run, root);
    result = Evaluate(run, root, parseOnly);
    ExprNode::FreeTree(root);
  }
  run.operands.Clear();
  return result;
}

bool ScriptInterpreter::ParseExpression(ScriptRun& run) {
  if (!ParseTerm(run)) return false;
  for (;;) {
    char c = run.ExprAt();
    if (c != '+' && c != '-') return true;
    run.exprPos++;
    if (!ParseTerm(run)) return false;
    run.operands.Push(c == '+' ? 0 : 1);
  }
}

bool ScriptInterpreter::ParseTerm(ScriptRun& run) {
  if (!ParseUnary(run)) return false;
  for (;;) {
    char c = run.ExprAt();
    if (c != '*' && c != '/') return true;
    // "//" starts a comment, never a division: the expression ends there,
    // so a line ending in a comment runs like the line without it.
    if (c == '/' && run.exprText[run.exprPos + 1] == '/') return true;
    run.exprPos++;
    if (!ParseUnary(run)) return false;
    run.operands.Push(c == '*' ? 2 : 3);
  }
}

bool ScriptInterpreter::ParseUnary(ScriptRun& run) {
  if (run.ExprAt() != '-') return ParseFactor(run);
  run.exprPos++;
  if (!ParseFactor(run)) return false;
  run.operands.Push(7);
  return true;
}

bool ScriptInterpreter::ParseFactor(ScriptRun& run) {
  static const struct {
    const char* name;
    int index;
  } functions[] = {{"floor", 4}, {"ceil", 5}, {"round", 6}};
  const char* at = run.exprText + run.exprPos;
  for (const auto& f : functions) {
    size_t len = strlen(f.name);
    if (strncmp(at, f.name, len) != 0) continue;
    run.exprPos += int(len);
    if (run.ExprAt() != '(') return false;
    run.exprPos++;
    if (!ParseExpression(run) || run.ExprAt() != ')') return false;
    run.exprPos++;
    run.operands.Push(f.index);
    return true;
  }
  char c = *at;
  if (IsLower(c)) {
    char name[kMaxIdentifier + 1];
    int n = ReadIdentifier(at, name);
    if (n == 0) return false;
    int index = table->FindOrAddVariable(name);
    if (index < 0) return false;
    run.exprPos += n;
    run.operands.Push(index);
    return true;
  }
  if (IsDigit(c)) {
    int n = 0;
    while (IsDigit(at[n])) n++;
    if (at[n] == '.') {
      n++;
      if (!IsDigit(at[n])) {
        // "1.": the parse stops after the point, and stays there.
        run.exprPos += n;
        return false;
      }
      while (IsDigit(at[n])) n++;
    }
    const char* end = run.exprText + strlen(run.exprText);
    int index = table->AddConstant(ReadDecimal(at, end));
    if (index < 0) return false;
    run.exprPos += n;
    run.operands.Push(index);
    return true;
  }
  if (c == '(') {
    run.exprPos++;
    if (!ParseExpression(run) || run.ExprAt() != ')') return false;
    run.exprPos++;
    return true;
  }
  return false;
}

void ScriptInterpreter::BuildTree(ScriptRun& run, ExprNode* node) {
  int index = run.operands.Pop();
  const Param* p = table->At(index);
  if (!p) {
    // A parse that succeeded leaves a complete postfix sequence; this only
    // guards against a malformed one.
    node->kind = Param::Constant;
    node->value = 0.0;
    return;
  }
  node->value = ValueOf(run, index);
  node->kind = p->kind;
  if (node->kind == Param::Function) {
    node->right = new ExprNode(node);
    BuildTree(run, node->right);
  } else if (node->kind == Param::Operator) {
    node->right = new ExprNode(node);
    node->left = new ExprNode(node);
    BuildTree(run, node->right);
    BuildTree(run, node->left);
  }
}

double ScriptInterpreter::Evaluate(ScriptRun& run, ExprNode* node, bool parseOnly) {
  if (!node) return 0.0;
  if (node->kind == Param::Operator) {
    double l = Evaluate(run, node->left, parseOnly);
    double r = Evaluate(run, node->right, parseOnly);
    switch (TruncToInt(node->value)) {
      case '+': return l + r;
      case '-': return l - r;
      case '*': return l * r;
      case '/':
        if (r == 0) {
          if (!parseOnly) run.error = VEXO_DIVISION_BY_ZERO;
          return 1.0;
        }
        return l / r;
      default: return -1.0;
    }
  }
  if (node->kind == Param::Function) {
    double a = Evaluate(run, node->right, parseOnly);
    switch (TruncToInt(node->value)) {
      case 0: return std::floor(a);
      case 1: return std::ceil(a);
      case 2: return RoundHalfAwayFromZero(a);
      case 3: return -a;
      default: return -1.0;
    }
  }
  return node->value;
}
