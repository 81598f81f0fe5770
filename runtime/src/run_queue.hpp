#pragma once
// RunQueue<Node>: an intrusive queue of runnable tasks, linked through their
// `next` member, so that queueing never allocates.  Tasks are taken from the
// front only; one may be put back there.  A task is in at most one queue at a
// time.  Not synchronised: its owner guards it.

namespace runtime::detail {

template <class Node>
class RunQueue {
 public:
  bool empty() const { return front_ == nullptr; }

  void pushFront(Node& node) {
    node.next = front_;
    if (front_ == nullptr) {
      back_ = &node;
    }
    front_ = &node;
  }

  void pushBack(Node& node) {
    node.next = nullptr;
    (back_ == nullptr ? front_ : back_->next) = &node;
    back_ = &node;
  }

  // Moves every node of `other` to the back, in order.
  void pushBack(RunQueue& other) {
    if (other.front_ == nullptr) {
      return;
    }
    (back_ == nullptr ? front_ : back_->next) = other.front_;
    back_ = other.back_;
    other.front_ = other.back_ = nullptr;
  }

  Node* popFront() {
    Node* node = front_;
    if (node != nullptr) {
      front_ = node->next;
      if (front_ == nullptr) {
        back_ = nullptr;
      }
    }
    return node;
  }

 private:
  Node* front_ = nullptr;
  Node* back_ = nullptr;
};

}  // namespace runtime::detail
