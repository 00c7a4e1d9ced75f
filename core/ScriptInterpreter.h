#pragma once

class Device;
class Port;
class ParamTable;
class ScriptRun;
class ExprNode;

// Runs access scripts and script texts for one device.
//
// Threads: host threads run it under the device's lock; the conversion of
// streamed values runs it on a receive thread under its slot's conversion
// lock (StreamSubscription), without the device's lock; GetParamMotorValue
// runs it without any lock.
// Each Execute keeps its parse state (text, positions, mode, error, operand
// stack) to itself (a ScriptRun on its own stack), so such runs do not
// disturb one another; they share only the table's entries and values.
// port is set once when the device gets its link, before scripts run.
//
// Limits of the language:
// - a script (an entry's access script or a text) holds at most MaxScript
//   (1023) characters; a longer one is refused with -290 and nothing runs;
// - an expression is parsed from at most 256 characters; the parse stops
//   there and the statement sees the rest;
// - identifiers hold at most 15 characters; a longer run of letters and
//   digits is no identifier, so the statement or expression fails;
// - when the table is full (2048 entries) a new identifier or number cannot
//   be entered and the statement or expression that needs it fails.
// Execute with the name of an entry that has no script (a built-in, a script
// variable) runs the text itself as a script.
class ScriptInterpreter {
 public:
  enum Mode { PlainText = 0, Read = 1, WriteSave = 2, StreamRequest = 3, WriteNoSave = 4 };
  static constexpr int MaxScript = 1023;
  static constexpr int ReadTimeoutMs = 1000;
  // The no-value marker of expressions.
  static constexpr double NoValue = 1e100;

  ScriptInterpreter(Device* device, Port* port, ParamTable* table);
  ~ScriptInterpreter();
  ScriptInterpreter(const ScriptInterpreter&) = delete;
  ScriptInterpreter& operator=(const ScriptInterpreter&) = delete;

  // VEXO_OK, VEXO_ERR_NULL_SCRIPT, VEXO_ERR_NO_REPLY (a READ timed out),
  // VEXO_DIVISION_BY_ZERO, VEXO_ERR_SCRIPT_BLOCK (the leading block did not
  // parse), VEXO_ERR_SCRIPT_NOT_CONSUMED (text left over, or a script longer
  // than MaxScript), VEXO_ERR_NOT_SET_UP (no table).
  int Execute(const char* nameOrText, int mode, int noRead, int dryRun);
  // The conversion of a streamed value: the entry's ON_READ section without
  // READs, with a value register of its own (starting as "val"), so "val" of
  // the table is never touched; *result takes that register at the end.
  int Convert(const char* name, double* result);
  void SetPort(Port* p) { port = p; }

  // The comparison operators of an if statement ("=", ">", "<").
  enum Comparison { NoComparison = 0, Equal = 1, Greater = 2, Less = 3 };
  // a op b; NoComparison and any other op: false.
  static bool Compare(double a, int op, double b);
  static double RoundHalfAwayFromZero(double x);

  // What a WRITE of a 32-bit "ip15" calls first; SetCANBaudRate unless a
  // test replaces it.
  static int (*canBaudRate)(int kbit, bool alsoDrives);

 private:
  Device* device;
  Port* port;
  ParamTable* table;

  int Run(ScriptRun& run, int entryIndex);
  bool ParseBlock(ScriptRun& run, bool execute);
  bool ParseSection(ScriptRun& run);
  bool ParseStatement(ScriptRun& run, bool execute);
  bool ParseAssignment(ScriptRun& run, bool execute);
  bool ParseCommand(ScriptRun& run, bool execute);
  bool ParseIf(ScriptRun& run, bool execute);
  bool ParseWriteCmd(ScriptRun& run, bool execute);
  bool ParseWriteShort(ScriptRun& run, bool execute);
  bool LineEnd(ScriptRun& run);
  // The table index of the identifier at the script position, entered as a
  // variable when new; -1 (position unchanged) when none stands there.
  int ParseIdentifier(ScriptRun& run);
  // The commands of a statement: READ, WRITE (saving or not, by the run's
  // mode) and RETURN.
  enum class Command { Read, WriteSave, WriteNoSave, Return };
  void ExecuteCommand(ScriptRun& run, Command kind, int entryIndex);
  // Entry values as this run sees them (its own value register, if any).
  double ValueOf(const ScriptRun& run, int index) const;
  void Assign(ScriptRun& run, int index, double v);

  // Expressions.
  double EvaluateExpression(ScriptRun& run, bool parseOnly);
  double EvaluateText(ScriptRun& run, bool parseOnly);
  bool ParseExpression(ScriptRun& run);
  bool ParseTerm(ScriptRun& run);
  bool ParseUnary(ScriptRun& run);
  bool ParseFactor(ScriptRun& run);
  void BuildTree(ScriptRun& run, ExprNode* node);
  double Evaluate(ScriptRun& run, ExprNode* node, bool parseOnly);
};
