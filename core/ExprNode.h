#pragma once

// One node of an expression tree: an operator with two operands, a function
// with one, or a value. A tree lives only while one expression is evaluated.
class ExprNode {
 public:
  explicit ExprNode(ExprNode* parent_ = nullptr) : parent(parent_) {}
  ExprNode(const ExprNode&) = delete;
  ExprNode& operator=(const ExprNode&) = delete;

  double value = -1.0;
  int kind = -1;
  ExprNode* right = nullptr;  // an operator's right operand, a function's argument
  ExprNode* left = nullptr;   // an operator's left operand
  ExprNode* parent;

  // Frees right, then left, then the node itself.
  static void FreeTree(ExprNode* node);
};
