// A row's checkbox: ticked, partly ticked (a folder with some files selected) or empty.
import type { CSSProperties, MouseEvent } from 'react';
import { Check, Minus } from 'lucide-react';

export interface TriStateCheckboxProps {
  checked: boolean;
  indeterminate?: boolean;
  onChange: () => void;
  className?: string;
  style?: CSSProperties;
}

export function TriStateCheckbox({ checked, indeterminate = false, onChange, className = '', style }: TriStateCheckboxProps) {
  const filled = checked || indeterminate;
  const onClick = (e: MouseEvent) => {
    e.stopPropagation();
    onChange();
  };
  return (
    <span
      role="checkbox"
      aria-checked={checked ? 'true' : indeterminate ? 'mixed' : 'false'}
      tabIndex={0}
      onClick={onClick}
      onKeyDown={(e) => {
        if (e.key === ' ' || e.key === 'Enter') {
          e.preventDefault();
          e.stopPropagation();
          onChange();
        }
      }}
      className={
        (filled
          ? 'flex h-3 w-3 cursor-pointer items-center justify-center rounded-sm bg-blue-500 '
          : 'flex h-3 w-3 cursor-pointer items-center justify-center rounded-sm border border-gray-500 bg-gray-800 ') +
        className
      }
      style={style}
    >
      {checked ? (
        <Check size={12} strokeWidth={3} className="text-white" />
      ) : indeterminate ? (
        <Minus size={10} strokeWidth={3} className="text-white" />
      ) : null}
    </span>
  );
}
