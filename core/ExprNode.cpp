/*
 * Frees an expression tree depth-first: the right subtree, then the left, then the node itself, so
 * every child is freed before its parent.
 */
#include "core/ExprNode.h"

void ExprNode::FreeTree(ExprNode* node) {
  if (!node) return;
  FreeTree(node->right);
  FreeTree(node->left);
  delete node;
}
