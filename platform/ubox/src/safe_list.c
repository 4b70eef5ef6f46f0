/*
 * A running safe_list_for_each keeps an iterator chained on the entry it
 * will visit next; deleting that entry moves the iterator on, so the
 * callback may delete any entry, itself included.
 */
#include "safe_list.h"

static void iter_attach(struct safe_list_iterator *it, struct safe_list *entry)
{
	it->next = entry;
	it->head = &entry->i;
	it->next_i = entry->i;
	if (entry->i)
		entry->i->head = &it->next_i;
	entry->i = it;
}

static void iter_detach(struct safe_list_iterator *it)
{
	*it->head = it->next_i;
	if (it->next_i)
		it->next_i->head = it->head;
	it->next_i = NULL;
	it->head = NULL;
}

int safe_list_for_each(struct safe_list *head,
		       int (*cb)(void *ctx, struct safe_list *list), void *ctx)
{
	struct safe_list_iterator it = { NULL, NULL, NULL };
	struct safe_list *cur;
	int ret = 0;

	cur = container_of(head->list.next, struct safe_list, list);
	while (cur != head) {
		iter_attach(&it, container_of(cur->list.next, struct safe_list, list));
		ret = cb(ctx, cur);
		cur = it.next;
		iter_detach(&it);
		if (ret)
			break;
	}
	return ret;
}

void safe_list_add(struct safe_list *list, struct safe_list *head)
{
	list->i = NULL;
	list_add_tail(&list->list, &head->list);
}

void safe_list_add_first(struct safe_list *list, struct safe_list *head)
{
	list->i = NULL;
	list_add(&list->list, &head->list);
}

void safe_list_del(struct safe_list *list)
{
	struct safe_list *next = container_of(list->list.next, struct safe_list, list);
	struct safe_list_iterator *it;

	while ((it = list->i) != NULL) {
		iter_detach(it);
		iter_attach(it, next);
	}
	list_del(&list->list);
}
