#pragma once
// RunQueue<Node>: an intrusive double-ended queue of runnable tasks, linked
// through their `previous` and `next` members, so that queueing never
// allocates.  A task is in at most one queue at a time.  Not synchronised:
// its owner guards it.

namespace runtime::detail {

template <class Node>
class RunQueue {
 public:
  bool empty() const { return front_ == nullptr; }
  Node* back() const { return back_; }

  void pushFront(Node& node) {
    node.previous = nullptr;
    node.next = front_;
    (front_ == nullptr ? back_ : front_->previous) = &node;
    front_ = &node;
  }

  void pushBack(Node& node) {
    node.next = nullptr;
    node.previous = back_;
    (back_ == nullptr ? front_ : back_->next) = &node;
    back_ = &node;
  }

  Node* popFront() {
    Node* node = front_;
    if (node != nullptr) {
      front_ = node->next;
      (front_ == nullptr ? back_ : front_->previous) = nullptr;
    }
    return node;
  }

  Node* popBack() {
    Node* node = back_;
    if (node != nullptr) {
      back_ = node->previous;
      (back_ == nullptr ? front_ : back_->next) = nullptr;
    }
    return node;
  }

 private:
  Node* front_ = nullptr;
  Node* back_ = nullptr;
};

}  // namespace runtime::detail
