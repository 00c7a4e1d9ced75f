/*
 * A singly linked stack: each Push allocates a node on top, Pop frees it, and Clear and the
 * destructor pop until none is left.
 */
#include "core/OperandStack.h"

OperandStack::~OperandStack() { Clear(); }

void OperandStack::Push(int index) { top_ = new Node{index, top_}; }

int OperandStack::Pop() {
  Node* n = top_;
  if (!n) return -1;
  top_ = n->next;
  int index = n->index;
  delete n;
  return index;
}

void OperandStack::Clear() {
  while (top_) Pop();
}
