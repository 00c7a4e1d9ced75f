#pragma once

// A last-in, first-out stack of table indexes: the postfix form of the
// expression being parsed.
//
// Threads: one stack belongs to one script run.
class OperandStack {
 public:
  OperandStack() = default;
  ~OperandStack();
  OperandStack(const OperandStack&) = delete;
  OperandStack& operator=(const OperandStack&) = delete;

  void Push(int index);
  // The top index, or -1 when the stack is empty.
  int Pop();
  void Clear();
  bool Empty() const { return top_ == nullptr; }

 private:
  struct Node {
    int index;
    Node* next;
  };
  Node* top_ = nullptr;
};
